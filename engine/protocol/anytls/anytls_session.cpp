#include "engine/protocol/anytls/anytls_session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/exec/async.h"
#include "engine/exec/coro_warnings.h"
#include "engine/wire/socksaddr_wire.h"
#include "engine/wire/stream_reader.h"
#include "engine/protocol/anytls/anytls_frame.h"
#include "engine/protocol/session_stream.h"

namespace engine::protocol::anytls {

namespace asio = boost::asio;

namespace {

using Wake = asio::steady_timer;  // an adapter::wakeTimer

// Frames queued for the writer beyond which stream writes wait.
constexpr std::size_t kOutLimit = 256 * 1024;
// The protocol has no flow control: past this many received and unread bytes of one stream the
// session stops reading the connection until the stream's reader catches up.
constexpr std::size_t kStreamReceiveLimit = 4 * 1024 * 1024;
// The protocol version this client speaks (stream acknowledgements, heartbeats).
constexpr const char* kVersion = "2";

// A text of the server fit for one log line: printable ASCII, at most 200 bytes.
std::string printable(std::span<const uint8_t> data) {
  std::string out;
  for (std::size_t i = 0; i < data.size() && out.size() < 200; ++i)
    out.push_back(data[i] >= 0x20 && data[i] < 0x7f ? char(data[i]) : '?');
  return out;
}

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : wake(adapter::wakeTimer(ex)) {}
  uint32_t id = 0;
  adapter::Socksaddr destination;
  std::string recv;
  std::size_t recvPos = 0;
  bool remoteFin = false;
  bool localFin = false;
  bool closed = false;
  std::string refusal;  // the server's reason when it could not open the stream
  Wake wake;
  std::size_t buffered() const { return recv.size() - recvPos; }
};

class ClientSession final : public Session, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(adapter::StreamPtr inner, SessionOptions options)
      : inner_(std::move(inner)),
        options_(std::move(options)),
        ex_(inner_->executor()),
        writerWake_(adapter::wakeTimer(ex_)),
        roomWake_(adapter::wakeTimer(ex_)),
        flushWake_(adapter::wakeTimer(ex_)),
        drainWake_(adapter::wakeTimer(ex_)) {}

  adapter::Task<void> authenticate() {
    std::vector<uint8_t> auth(options_.passwordHash.begin(), options_.passwordHash.end());
    const std::size_t padding = options_.padding.authenticationPadding();
    auth.insert(auth.end(), {uint8_t(padding >> 8), uint8_t(padding)});
    auth.resize(auth.size() + padding, 0);
    co_await inner_->writeAll(asio::buffer(auth));
  }

  void start() {
    asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached);
    asio::co_spawn(ex_, writeLoop(shared_from_this()), asio::detached);
  }

  adapter::Task<adapter::StreamPtr> open(const adapter::Socksaddr& destination) override;
  bool usable() const override { return error_.empty() && !closing_; }
  std::size_t streams() const override { return streams_.size(); }
  void close() noexcept override {
    if (closing_.exchange(true)) return;
    try {
      asio::post(ex_, [self = shared_from_this()] { self->fail("the session was closed"); });
    } catch (...) {
    }
  }

  adapter::Task<std::size_t> read(StreamState& s, asio::mutable_buffer buf);
  adapter::Task<void> write(StreamState& s, asio::const_buffer buf);
  void finish(StreamState& s);
  void release(StreamState& s) noexcept;

 private:
  static adapter::Task<void> readLoop(std::shared_ptr<ClientSession> self);
  static adapter::Task<void> writeLoop(std::shared_ptr<ClientSession> self);
  void handle(const FrameHeader& h, std::span<const uint8_t> data);
  void queue(uint8_t command, uint32_t stream, std::span<const uint8_t> data = {}) {
    appendFrame(out_, command, stream, data);
    queued_ += kFrameHeaderSize + data.size();
    writerWake_.cancel();
  }
  void fail(const std::string& why);
  // A server that refuses the password closes the connection without a frame.
  std::string unanswered() const {
    return answered_ ? "" : " (before the server answered: wrong password?)";
  }
  [[noreturn]] void throwFailed() const { throw std::runtime_error(options_.name + ": " + error_); }
  std::string settingsText() const {
    std::vector<std::pair<std::string, std::string>> items{{"v", kVersion}};
    if (!options_.client.empty()) items.emplace_back("client", options_.client);
    items.emplace_back("padding-md5", options_.padding.md5Hex());
    return formatSettings(items);
  }

  adapter::StreamPtr inner_;
  SessionOptions options_;
  asio::any_io_executor ex_;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  uint32_t nextId_ = 1;  // rising within the session
  bool settingsSent_ = false;
  std::vector<uint8_t> out_;
  std::size_t queued_ = 0;   // bytes of frames queued since the start
  std::size_t written_ = 0;  // of those, the ones written
  std::size_t packet_ = 1;   // the next write's number; write 0 was the authentication
  bool answered_ = false;    // a frame came from the server
  Wake writerWake_;
  Wake roomWake_;
  Wake flushWake_;
  Wake drainWake_;
  std::string error_;
  std::atomic<bool> closing_{false};
};

adapter::Task<adapter::StreamPtr> ClientSession::open(const adapter::Socksaddr& destination) {
  if (!error_.empty()) throwFailed();
  if (closing_) throw std::runtime_error(options_.name + ": the session was closed");
  auto s = std::make_shared<StreamState>(ex_);
  s->id = nextId_++;
  s->destination = destination;
  std::vector<uint8_t> address;
  adapter::appendSocksaddr(address, destination);
  // The settings, the opening and the destination go out together, as one write.
  if (!settingsSent_) {
    const std::string settings = settingsText();
    queue(kSettings, 0, {reinterpret_cast<const uint8_t*>(settings.data()), settings.size()});
    settingsSent_ = true;
  }
  queue(kSyn, s->id);
  queue(kPsh, s->id, address);
  streams_[s->id] = s;
  auto stream =
      std::make_unique<SessionStream<ClientSession, StreamState>>(shared_from_this(), s, ex_);
  const std::size_t end = queued_;
  while (written_ < end && error_.empty()) co_await adapter::waitWoken(flushWake_);
  if (!error_.empty()) throwFailed();
  co_return stream;
}

adapter::Task<std::size_t> ClientSession::read(StreamState& s, asio::mutable_buffer buf) {
  for (;;) {
    if (s.closed) throw std::runtime_error(options_.name + ": read on a closed stream");
    if (!s.refusal.empty()) {
      throw std::runtime_error(options_.name + ": the server could not connect to " +
                               s.destination.toString() + ": " + s.refusal);
    }
    if (s.buffered() > 0 && buf.size() > 0) {
      const std::size_t n = std::min(buf.size(), s.buffered());
      std::memcpy(buf.data(), s.recv.data() + s.recvPos, n);
      s.recvPos += n;
      if (s.recvPos == s.recv.size()) {
        s.recv.clear();
        s.recvPos = 0;
      } else if (s.recvPos > 64 * 1024) {
        s.recv.erase(0, s.recvPos);
        s.recvPos = 0;
      }
      drainWake_.cancel();
      co_return n;
    }
    if (s.remoteFin || s.localFin) co_return 0;
    if (!error_.empty()) throwFailed();
    co_await adapter::waitWoken(s.wake);
  }
}

adapter::Task<void> ClientSession::write(StreamState& s, asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (!error_.empty()) throwFailed();
    if (s.closed || s.localFin)
      throw std::runtime_error(options_.name + ": write after the stream's end");
    if (s.remoteFin || !s.refusal.empty())
      throw std::runtime_error(options_.name + ": the server ended the stream");
    if (out_.size() >= kOutLimit) {
      co_await adapter::waitWoken(roomWake_);
      continue;
    }
    const std::size_t n = std::min(left, kMaxFrameData);
    queue(kPsh, s.id, {p, n});
    p += n;
    left -= n;
  }
}

void ClientSession::finish(StreamState& s) {
  if (s.closed || s.localFin || s.remoteFin || !s.refusal.empty() || !error_.empty()) return;
  s.localFin = true;
  queue(kFin, s.id);
  s.wake.cancel();
}

void ClientSession::release(StreamState& s) noexcept {
  if (s.closed) return;
  s.closed = true;
  s.recv.clear();
  s.recvPos = 0;
  s.wake.cancel();
  drainWake_.cancel();
  streams_.erase(s.id);
  try {
    // A stream the server ended is gone on its side already.
    if (error_.empty() && !s.localFin && !s.remoteFin && s.refusal.empty()) queue(kFin, s.id);
    if (streams_.empty() && usable() && options_.onIdle) options_.onIdle(shared_from_this());
  } catch (...) {
  }
}

void ClientSession::fail(const std::string& why) {
  if (!error_.empty()) return;
  error_ = why;
  inner_->close();
  for (Wake* w : {&writerWake_, &roomWake_, &flushWake_, &drainWake_}) w->cancel();
  for (auto& [id, s] : streams_) s->wake.cancel();
}

void ClientSession::handle(const FrameHeader& h, std::span<const uint8_t> data) {
  auto it = streams_.find(h.stream);
  StreamState* s = it == streams_.end() ? nullptr : it->second.get();
  switch (h.command) {
    case kPsh:
      if (s && !s->remoteFin) {
        s->recv.append(reinterpret_cast<const char*>(data.data()), data.size());
        s->wake.cancel();
      }
      return;
    case kFin:
      if (s) {
        s->remoteFin = true;
        s->wake.cancel();
      }
      return;
    case kSynAck:
      if (s && !data.empty()) {
        s->refusal = printable(data);
        s->wake.cancel();
      }
      return;
    case kHeartRequest:
      queue(kHeartResponse, h.stream);
      return;
    case kAlert: {
      const std::string text = printable(data);
      if (options_.logger) options_.logger->warn(options_.name + ": the server says: " + text);
      fail("the server ended the session: " + text);
      return;
    }
    case kUpdatePaddingScheme: {
      auto scheme = PaddingScheme::parse({reinterpret_cast<const char*>(data.data()), data.size()});
      if (scheme && options_.onPaddingScheme) {
        options_.onPaddingScheme(*scheme);
      } else if (!scheme && options_.logger) {
        options_.logger->warn(options_.name +
                              ": the server's padding scheme is not used: " + scheme.error());
      }
      return;
    }
    case kWaste:
    case kHeartResponse:
    case kServerSettings:  // its version: this side needs nothing of it
    case kSyn:             // a server opens no streams; nothing answers
    case kSettings:
      return;
    default:
      throw std::runtime_error("the server sent an unknown frame (command " +
                               std::to_string(h.command) + "): not an anytls server?");
  }
}

adapter::Task<void> ClientSession::readLoop(std::shared_ptr<ClientSession> self) {
  adapter::StreamReader reader(*self->inner_, 64 * 1024);
  try {
    for (;;) {
      if (!co_await reader.fill(kFrameHeaderSize, true)) {
        self->fail("the server closed the connection" + self->unanswered());
        co_return;
      }
      if (!self->error_.empty()) co_return;
      const FrameHeader h = parseFrameHeader(reader.data());
      reader.consume(kFrameHeaderSize);
      co_await reader.fill(h.length);
      self->handle(h, {reader.data(), h.length});
      reader.consume(h.length);
      self->answered_ = true;
      if (h.command != kPsh) continue;
      auto it = self->streams_.find(h.stream);
      while (it != self->streams_.end() && it->second->buffered() > kStreamReceiveLimit &&
             self->error_.empty()) {
        co_await adapter::waitWoken(self->drainWake_);
        it = self->streams_.find(h.stream);
      }
    }
  } catch (const std::exception& e) {
    self->fail(std::string("reading the connection: ") + e.what() + self->unanswered());
  }
}

adapter::Task<void> ClientSession::writeLoop(std::shared_ptr<ClientSession> self) {
  std::vector<uint8_t> batch;
  try {
    for (;;) {
      while (self->out_.empty() && self->error_.empty())
        co_await adapter::waitWoken(self->writerWake_);
      if (!self->error_.empty()) co_return;
      batch.swap(self->out_);
      self->roomWake_.cancel();
      const PaddingScheme& scheme = self->options_.padding;
      if (self->packet_ < scheme.stop()) {
        for (const auto& piece : shapeWrite(scheme, self->packet_, batch))
          co_await self->inner_->writeAll(asio::buffer(piece));
        ++self->packet_;
      } else {
        co_await self->inner_->writeAll(asio::buffer(batch));
      }
      self->written_ += batch.size();
      self->flushWake_.cancel();
      batch.clear();
    }
  } catch (const std::exception& e) {
    self->fail(std::string("writing the connection: ") + e.what() + self->unanswered());
  }
}

}  // namespace

adapter::Task<std::shared_ptr<Session>> startSession(adapter::StreamPtr tls,
                                                     SessionOptions options) {
  auto session = std::make_shared<ClientSession>(std::move(tls), std::move(options));
  co_await session->authenticate();
  session->start();
  co_return session;
}

}  // namespace engine::protocol::anytls
