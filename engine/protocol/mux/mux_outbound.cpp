#include "engine/protocol/mux/mux_outbound.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/wire/stream_reader.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::mux {

namespace asio = boost::asio;

MuxSettings muxSettingsFrom(const option::MultiplexOptions& o) {
  MuxSettings s;
  auto protocol = protocolByName(o.protocol);
  if (!protocol)
    throw std::invalid_argument("multiplex protocol \"" + o.protocol + "\" is unknown");
  s.protocol = *protocol;
  if (o.brutal.enabled) {
    throw std::invalid_argument(
        "multiplex \"brutal\" is not supported (TCP Brutal needs its kernel module on both ends)");
  }
  if (o.maxConnections < 0 || o.minStreams < 0 || o.maxStreams < 0)
    throw std::invalid_argument("multiplex stream and connection counts must not be negative");
  if (o.maxStreams > 0 && (o.maxConnections > 0 || o.minStreams > 0))
    throw std::invalid_argument(
        "multiplex max_streams conflicts with max_connections and min_streams");
  s.padding = o.padding;
  s.maxConnections = std::size_t(o.maxConnections);
  s.minStreams = std::size_t(o.minStreams);
  s.maxStreams = std::size_t(o.maxStreams);
  if (s.maxStreams == 0 && s.maxConnections == 0 && s.minStreams == 0) s.minStreams = 8;
  return s;
}

namespace {

// The stream's status in front of the server's bytes, read at the first read.
adapter::Task<void> readMuxStatus(adapter::StreamReader& reader, const std::string& name,
                                  const adapter::Socksaddr& destination) {
  if (!co_await reader.fill(1, true))
    throw std::runtime_error(name + ": the server ended the multiplexed stream to " +
                             destination.toString() + " without a status");
  for (;;) {
    auto status = parseStreamStatus({reader.data(), reader.available()});
    if (status.item) {
      reader.consume(status.consumed);
      if (!status.item->ok)
        throw std::runtime_error(name + ": the server refused the stream to " +
                                 destination.toString() + ": " + status.item->message);
      co_return;
    }
    if (!status.error.empty())
      throw std::runtime_error(name + ": multiplexed stream: " + status.error);
    co_await reader.fill(reader.available() + 1);
  }
}

class MuxRequestStream final : public adapter::Stream {
 public:
  MuxRequestStream(adapter::StreamPtr inner, std::string name, adapter::Socksaddr destination)
      : inner_(std::move(inner)), name_(std::move(name)), destination_(std::move(destination)) {}
  asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(asio::mutable_buffer buf) override {
    if (!answered_) {
      co_await readMuxStatus(reader_, name_, destination_);
      answered_ = true;
    }
    if (reader_.available() > 0) co_return reader_.take(buf);
    co_return co_await inner_->readSome(buf);
  }
  adapter::Task<void> writeAll(asio::const_buffer buf) override { return inner_->writeAll(buf); }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::StreamPtr inner_;
  std::string name_;
  adapter::Socksaddr destination_;
  adapter::StreamReader reader_{*inner_, 8 * 1024};
  bool answered_ = false;
};

// A UDP flow on one stream: every datagram each way carries its address.
class MuxPacketConn final : public adapter::PacketConn {
 public:
  MuxPacketConn(adapter::StreamPtr inner, std::string name, adapter::Socksaddr destination)
      : inner_(std::move(inner)), name_(std::move(name)), destination_(std::move(destination)) {}
  asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) override {
    if (!answered_) {
      co_await readMuxStatus(reader_, name_, destination_);
      answered_ = true;
    }
    for (;;) {
      auto d = parseDatagram({reader_.data(), reader_.available()}, true);
      if (d.item) {
        std::size_t n = std::min(buf.size(), d.item->payload.size());
        std::memcpy(buf.data(), d.item->payload.data(), n);
        from = d.item->address;
        reader_.consume(d.consumed);
        co_return n;
      }
      if (!d.error.empty()) throw std::runtime_error(name_ + ": multiplexed UDP: " + d.error);
      if (!co_await reader_.fill(reader_.available() + 1, true))
        throw boost::system::system_error(asio::error::eof);
    }
  }
  adapter::Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override {
    out_.clear();
    appendDatagram(out_, &to, {static_cast<const uint8_t*>(buf.data()), buf.size()});
    co_await inner_->writeAll(asio::buffer(out_));
  }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::StreamPtr inner_;
  std::string name_;
  adapter::Socksaddr destination_;
  adapter::StreamReader reader_{*inner_, 70 * 1024};
  std::vector<uint8_t> out_;
  bool answered_ = false;
};

adapter::Task<void> waitForSession(asio::steady_timer& t) {
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

struct MuxOutbound::Place {
  explicit Place(const asio::any_io_executor& ex)
      : ready(ex, asio::steady_timer::time_point::max()) {}
  std::vector<std::shared_ptr<Session>> sessions;  // under the outbound's mutex
  bool connecting = false;                         // only on the place's own thread
  asio::steady_timer ready;                        // cancelled when a connect ends
};

MuxOutbound::MuxOutbound(std::shared_ptr<adapter::Outbound> inner, MuxSettings settings)
    : inner_(std::move(inner)), settings_(settings) {
  if (!inner_) throw std::invalid_argument("multiplex needs an outbound");
  name_ = inner_->type() + "[" + inner_->tag() + "]";
}

MuxOutbound::~MuxOutbound() { close(); }

void MuxOutbound::close() noexcept {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, place] : places_) {
      for (auto& s : place->sessions) s->close();
      place->sessions.clear();
    }
  }
  inner_->close();
}

std::size_t MuxOutbound::sessions() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, place] : places_) n += place->sessions.size();
  return n;
}

std::shared_ptr<Session> MuxOutbound::choose(Place& place) const {
  std::erase_if(place.sessions, [](const auto& s) { return !s->usable(); });
  if (settings_.maxStreams > 0) {
    for (const auto& s : place.sessions)
      if (s->streams() < settings_.maxStreams) return s;
    return nullptr;
  }
  std::shared_ptr<Session> least;
  for (const auto& s : place.sessions)
    if (!least || s->streams() < least->streams()) least = s;
  if (!least) return nullptr;
  if (least->streams() < settings_.minStreams) return least;
  if (settings_.maxConnections > 0 && place.sessions.size() >= settings_.maxConnections)
    return least;
  return nullptr;
}

adapter::Task<std::shared_ptr<Session>> MuxOutbound::connect(const adapter::Metadata& metadata) {
  auto raw = co_await inner_->dialTcp(sessionDestination(), metadata);
  SessionHeader header;
  header.protocol = settings_.protocol;
  std::vector<uint8_t> bytes;
  if (settings_.padding) {
    header.version = 1;
    header.padding = true;
    uint8_t r[2];
    crypto::randomBytes(r);
    appendSessionHeader(bytes, header, 256 + (r[0] << 8 | r[1]) % 512);
  } else {
    appendSessionHeader(bytes, header, 0);
  }
  co_await raw->writeAll(asio::buffer(bytes));
  adapter::StreamPtr carried = std::move(raw);
  if (settings_.padding) carried = std::make_unique<PaddingStream>(std::move(carried));
  auto session = co_await startSession(settings_.protocol, std::move(carried), name_);
  ++opened_;
  co_return session;
}

adapter::Task<std::shared_ptr<Session>> MuxOutbound::pick(const adapter::Metadata& metadata) {
  auto ex = co_await asio::this_coro::executor;
  const void* key = &asio::query(ex, asio::execution::context);
  std::shared_ptr<Place> place;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error(name_ + ": the outbound is closed");
    auto& p = places_[key];
    if (!p) p = std::make_shared<Place>(ex);
    place = p;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto s = choose(*place)) co_return s;
    }
    if (!place->connecting) break;
    co_await waitForSession(place->ready);
  }
  place->connecting = true;
  std::shared_ptr<Session> made;
  std::exception_ptr failure;
  try {
    made = co_await connect(metadata);
  } catch (...) {
    failure = std::current_exception();
  }
  place->connecting = false;
  place->ready.cancel();
  if (failure) std::rethrow_exception(failure);
  std::lock_guard lock(mu_);
  if (closed_) {
    made->close();
    throw std::runtime_error(name_ + ": the outbound is closed");
  }
  place->sessions.push_back(made);
  co_return made;
}

adapter::Task<adapter::StreamPtr> MuxOutbound::openStream(const adapter::Metadata& metadata) {
  // A session can fail between the choice and the open; the stream then goes on a new one.
  for (int attempt = 0;; ++attempt) {
    auto session = co_await pick(metadata);
    try {
      co_return session->open();
    } catch (const std::runtime_error&) {
      if (attempt > 0) throw;
    }
  }
}

adapter::Task<adapter::StreamPtr> MuxOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                       const adapter::Metadata& metadata) {
  auto stream = co_await openStream(metadata);
  std::vector<uint8_t> request;
  appendStreamRequest(request, {false, false, destination});
  co_await stream->writeAll(asio::buffer(request));
  co_return std::make_unique<MuxRequestStream>(std::move(stream), name_, destination);
}

adapter::Task<adapter::PacketConnPtr> MuxOutbound::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  auto stream = co_await openStream(metadata);
  std::vector<uint8_t> request;
  appendStreamRequest(request, {true, true, destination});
  co_await stream->writeAll(asio::buffer(request));
  co_return std::make_unique<MuxPacketConn>(std::move(stream), name_, destination);
}

}  // namespace engine::protocol::mux
