#include "engine/protocol/mux/mux_session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/exec/async.h"
#include "engine/exec/coro_warnings.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/session_stream.h"
#include "engine/transport/http2/h2_session.h"

namespace engine::protocol::mux {

namespace asio = boost::asio;

namespace {

using MuxTimer = asio::steady_timer;

uint16_t muxPaddingLength() {
  uint8_t r[2];
  crypto::randomBytes(r);
  return uint16_t(256 + (r[0] << 8 | r[1]) % 512);
}

// The largest payload of one smux or yamux data frame this side sends.
constexpr std::size_t kMuxMaxFramePayload = 32 * 1024;
// Frames queued for the writer beyond which stream writes wait.
constexpr std::size_t kMuxOutLimit = 256 * 1024;
// smux has no flow control of its own: past this many received and unread bytes over all its
// streams the session stops reading the connection until streams' readers catch up.
constexpr std::size_t kMuxSmuxReceiveLimit = 4 * 1024 * 1024;
// How often an smux session says it is alive (its servers end sessions silent for 30 s).
constexpr std::chrono::seconds kMuxSmuxKeepAlive{10};

struct MuxStreamState {
  explicit MuxStreamState(const asio::any_io_executor& ex)
      : readWake(adapter::wakeTimer(ex)), writeWake(adapter::wakeTimer(ex)) {}
  uint32_t id = 0;
  std::string recv;
  std::size_t recvPos = 0;
  bool remoteFin = false;
  bool reset = false;
  bool localFin = false;
  bool closed = false;
  uint32_t sendWindow = yamux::kInitialWindow;  // yamux
  uint32_t unacknowledged = 0;                  // yamux: read since the last window update
  MuxTimer readWake;
  MuxTimer writeWake;
  std::size_t buffered() const { return recv.size() - recvPos; }
};

// smux (version 1) and yamux share everything but their frame headers and flow control.
class FrameSession final : public Session, public std::enable_shared_from_this<FrameSession> {
 public:
  FrameSession(Protocol protocol, adapter::StreamPtr inner, std::string name)
      : protocol_(protocol),
        inner_(std::move(inner)),
        name_(std::move(name)),
        ex_(inner_->executor()),
        writerWake_(adapter::wakeTimer(ex_)),
        roomWake_(adapter::wakeTimer(ex_)),
        drainWake_(adapter::wakeTimer(ex_)),
        keepAliveTimer_(ex_) {}

  void start() {
    asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached);
    asio::co_spawn(ex_, writeLoop(shared_from_this()), asio::detached);
    if (protocol_ == Protocol::kSmux)
      asio::co_spawn(ex_, keepAlive(shared_from_this()), asio::detached);
  }

  adapter::StreamPtr open() override;
  bool usable() const override { return error_.empty() && !closing_ && !goneAway_; }
  std::size_t streams() const override { return streams_.size(); }
  void close() noexcept override {
    if (closing_.exchange(true)) return;
    try {
      asio::post(ex_, [self = shared_from_this()] { self->fail("the session was closed"); });
    } catch (...) {
    }
  }

  adapter::Task<std::size_t> read(MuxStreamState& s, asio::mutable_buffer buf);
  adapter::Task<void> write(MuxStreamState& s, asio::const_buffer buf);
  void finish(MuxStreamState& s);
  void release(MuxStreamState& s) noexcept;

 private:
  static adapter::Task<void> readLoop(std::shared_ptr<FrameSession> self);
  static adapter::Task<void> writeLoop(std::shared_ptr<FrameSession> self);
  static adapter::Task<void> keepAlive(std::shared_ptr<FrameSession> self);
  void handleSmux(const smux::Header& h, std::span<const uint8_t> payload);
  void handleYamux(const yamux::Header& h, std::span<const uint8_t> payload);
  void queueSmux(uint8_t command, uint32_t id, std::span<const uint8_t> payload = {});
  void queueYamux(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                  std::span<const uint8_t> payload = {});
  void fail(const std::string& why);
  [[noreturn]] void throwFailed() const {
    throw std::runtime_error(name_ + ": multiplex session (" + protocolName(protocol_) +
                             ") failed: " + error_);
  }
  void wakeStream(MuxStreamState& s) {
    s.readWake.cancel();
    s.writeWake.cancel();
  }

  Protocol protocol_;
  adapter::StreamPtr inner_;
  std::string name_;
  asio::any_io_executor ex_;
  std::map<uint32_t, std::shared_ptr<MuxStreamState>> streams_;
  uint32_t nextId_ = 1;  // the client's streams are odd
  std::vector<uint8_t> out_;
  MuxTimer writerWake_;
  MuxTimer roomWake_;
  MuxTimer drainWake_;
  MuxTimer keepAliveTimer_;
  std::string error_;
  std::atomic<bool> closing_{false};
  bool goneAway_ = false;
  std::size_t received_ = 0;  // smux: received and unread over all streams
};

adapter::StreamPtr FrameSession::open() {
  if (!error_.empty()) throwFailed();
  if (!usable()) throw std::runtime_error(name_ + ": the multiplex session takes no new streams");
  auto s = std::make_shared<MuxStreamState>(ex_);
  s->id = nextId_;
  nextId_ += 2;
  streams_[s->id] = s;
  if (protocol_ == Protocol::kSmux) {
    queueSmux(smux::kSyn, s->id);
  } else {
    queueYamux(yamux::kWindowUpdate, yamux::kSyn, s->id, 0);
  }
  return std::make_unique<SessionStream<FrameSession, MuxStreamState>>(shared_from_this(),
                                                                       std::move(s), ex_);
}

void FrameSession::queueSmux(uint8_t command, uint32_t id, std::span<const uint8_t> payload) {
  smux::append(out_, {smux::kVersion, command, uint16_t(payload.size()), id});
  out_.insert(out_.end(), payload.begin(), payload.end());
  writerWake_.cancel();
}

void FrameSession::queueYamux(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                              std::span<const uint8_t> payload) {
  yamux::append(out_, {type, flags, id, length});
  out_.insert(out_.end(), payload.begin(), payload.end());
  writerWake_.cancel();
}

adapter::Task<std::size_t> FrameSession::read(MuxStreamState& s, asio::mutable_buffer buf) {
  for (;;) {
    if (s.closed) throw std::runtime_error(name_ + ": read on a closed multiplexed stream");
    if (s.buffered() > 0 && buf.size() > 0) {
      std::size_t n = std::min(buf.size(), s.buffered());
      std::memcpy(buf.data(), s.recv.data() + s.recvPos, n);
      s.recvPos += n;
      if (s.recvPos == s.recv.size()) {
        s.recv.clear();
        s.recvPos = 0;
      } else if (s.recvPos > 64 * 1024) {
        s.recv.erase(0, s.recvPos);
        s.recvPos = 0;
      }
      if (protocol_ == Protocol::kSmux) {
        received_ -= n;
        drainWake_.cancel();
      } else {
        s.unacknowledged += uint32_t(n);
        // The window is given back in halves, so the server never waits for a whole round trip.
        if (s.unacknowledged >= yamux::kInitialWindow / 2 && error_.empty() && !s.reset &&
            !s.remoteFin) {
          queueYamux(yamux::kWindowUpdate, 0, s.id, s.unacknowledged);
          s.unacknowledged = 0;
        }
      }
      co_return n;
    }
    if (s.reset) throw std::runtime_error(name_ + ": the server reset the multiplexed stream");
    if (s.remoteFin) co_return 0;
    if (!error_.empty()) throwFailed();
    co_await adapter::waitWoken(s.readWake);
  }
}

adapter::Task<void> FrameSession::write(MuxStreamState& s, asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (!error_.empty()) throwFailed();
    if (s.closed || s.localFin) throw std::runtime_error(name_ + ": write after the stream's end");
    if (s.reset) throw std::runtime_error(name_ + ": the server reset the multiplexed stream");
    if (protocol_ == Protocol::kYamux && s.sendWindow == 0) {
      co_await adapter::waitWoken(s.writeWake);
      continue;
    }
    if (out_.size() >= kMuxOutLimit) {
      co_await adapter::waitWoken(roomWake_);
      continue;
    }
    std::size_t n = std::min(left, kMuxMaxFramePayload);
    if (protocol_ == Protocol::kSmux) {
      queueSmux(smux::kPsh, s.id, {p, n});
    } else {
      n = std::min<std::size_t>(n, s.sendWindow);
      queueYamux(yamux::kData, 0, s.id, uint32_t(n), {p, n});
      s.sendWindow -= uint32_t(n);
    }
    p += n;
    left -= n;
  }
}

void FrameSession::finish(MuxStreamState& s) {
  if (s.localFin || s.closed || s.reset || !error_.empty()) return;
  s.localFin = true;
  if (protocol_ == Protocol::kSmux) {
    queueSmux(smux::kFin, s.id);
  } else {
    queueYamux(yamux::kWindowUpdate, yamux::kFin, s.id, 0);
  }
}

void FrameSession::release(MuxStreamState& s) noexcept {
  if (s.closed) return;
  try {
    if (error_.empty() && !s.reset) {
      if (protocol_ == Protocol::kSmux) {
        // An smux FIN ends the stream for both sides.
        if (!s.localFin) queueSmux(smux::kFin, s.id);
      } else if (!s.remoteFin) {
        // The server still sends: a reset tells it to stop instead of waiting for a window.
        queueYamux(yamux::kWindowUpdate, yamux::kRst, s.id, 0);
      } else if (!s.localFin) {
        queueYamux(yamux::kWindowUpdate, yamux::kFin, s.id, 0);
      }
    }
  } catch (...) {
  }
  s.closed = true;
  s.localFin = true;
  if (protocol_ == Protocol::kSmux) {
    received_ -= s.buffered();
    drainWake_.cancel();
  }
  s.recv.clear();
  s.recvPos = 0;
  streams_.erase(s.id);
  wakeStream(s);
}

void FrameSession::fail(const std::string& why) {
  if (!error_.empty()) return;
  error_ = why;
  inner_->close();
  writerWake_.cancel();
  roomWake_.cancel();
  drainWake_.cancel();
  keepAliveTimer_.cancel();
  for (auto& [id, s] : streams_) wakeStream(*s);
}

void FrameSession::handleSmux(const smux::Header& h, std::span<const uint8_t> payload) {
  auto it = streams_.find(h.streamId);
  switch (h.command) {
    case smux::kSyn:
      // The client side takes no streams from the server.
      if (it == streams_.end()) queueSmux(smux::kFin, h.streamId);
      return;
    case smux::kFin:
      if (it != streams_.end()) {
        it->second->remoteFin = true;
        wakeStream(*it->second);
      }
      return;
    case smux::kPsh:
      if (it != streams_.end() && !it->second->remoteFin) {
        it->second->recv.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        received_ += payload.size();
        it->second->readWake.cancel();
      }
      return;
    default:  // NOP, and window updates of version 2, which this side does not speak
      return;
  }
}

void FrameSession::handleYamux(const yamux::Header& h, std::span<const uint8_t> payload) {
  if (h.type == yamux::kPing) {
    if (h.flags & yamux::kSyn) queueYamux(yamux::kPing, yamux::kAck, 0, h.length);
    return;
  }
  if (h.type == yamux::kGoAway) {
    goneAway_ = true;
    if (h.length != 0) fail("the server went away (code " + std::to_string(h.length) + ")");
    return;
  }
  auto it = streams_.find(h.streamId);
  if (h.flags & yamux::kSyn) {
    if (it == streams_.end()) queueYamux(yamux::kWindowUpdate, yamux::kRst, h.streamId, 0);
    return;
  }
  if (it == streams_.end()) return;  // a stream closed here; late frames are dropped
  MuxStreamState& s = *it->second;
  if (h.type == yamux::kData && !payload.empty()) {
    if (s.remoteFin) throw std::runtime_error("yamux data after the stream's end");
    if (s.buffered() + s.unacknowledged + payload.size() > yamux::kInitialWindow)
      throw std::runtime_error("yamux: the server overran a stream's receive window");
    s.recv.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
  if (h.type == yamux::kWindowUpdate) {
    uint64_t w = uint64_t(s.sendWindow) + h.length;
    s.sendWindow = uint32_t(std::min<uint64_t>(w, UINT32_MAX));
  }
  if (h.flags & yamux::kFin) s.remoteFin = true;
  if (h.flags & yamux::kRst) s.reset = true;
  wakeStream(s);
}

adapter::Task<void> FrameSession::readLoop(std::shared_ptr<FrameSession> self) {
  adapter::StreamReader reader(*self->inner_, 64 * 1024);
  const bool smuxFrames = self->protocol_ == Protocol::kSmux;
  const std::size_t headerSize = smuxFrames ? smux::kHeaderSize : yamux::kHeaderSize;
  try {
    for (;;) {
      if (!co_await reader.fill(headerSize, true)) {
        self->fail("the server closed the connection");
        co_return;
      }
      if (!self->error_.empty()) co_return;
      std::span<const uint8_t> head(reader.data(), headerSize);
      if (smuxFrames) {
        auto h = smux::parse(head);
        if (!h.item) throw std::runtime_error(h.error);
        reader.consume(headerSize);
        co_await reader.fill(h.item->length);
        self->handleSmux(*h.item, {reader.data(), h.item->length});
        reader.consume(h.item->length);
        while (self->received_ > kMuxSmuxReceiveLimit && self->error_.empty())
          co_await adapter::waitWoken(self->drainWake_);
      } else {
        auto h = yamux::parse(head);
        if (!h.item) throw std::runtime_error(h.error);
        reader.consume(headerSize);
        std::size_t len = h.item->type == yamux::kData ? h.item->length : 0;
        if (len > yamux::kInitialWindow)
          throw std::runtime_error("yamux frame of " + std::to_string(len) + " bytes");
        co_await reader.fill(len);
        self->handleYamux(*h.item, {reader.data(), len});
        reader.consume(len);
      }
    }
  } catch (const std::exception& e) {
    self->fail(std::string("reading the connection: ") + e.what());
  }
}

adapter::Task<void> FrameSession::writeLoop(std::shared_ptr<FrameSession> self) {
  std::vector<uint8_t> batch;
  try {
    for (;;) {
      while (self->out_.empty() && self->error_.empty())
        co_await adapter::waitWoken(self->writerWake_);
      if (!self->error_.empty()) co_return;
      batch.swap(self->out_);
      self->roomWake_.cancel();
      co_await self->inner_->writeAll(asio::buffer(batch));
      batch.clear();
    }
  } catch (const std::exception& e) {
    self->fail(std::string("writing the connection: ") + e.what());
  }
}

adapter::Task<void> FrameSession::keepAlive(std::shared_ptr<FrameSession> self) {
  while (self->error_.empty()) {
    self->keepAliveTimer_.expires_after(kMuxSmuxKeepAlive);
    boost::system::error_code ec;
    co_await self->keepAliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!self->error_.empty()) break;
    self->queueSmux(smux::kNop, 0);
  }
}

// One h2mux stream: a CONNECT request on the session's HTTP/2 connection, whose body carries the
// stream's bytes each way. The answer's status is checked at the first read, so the request and
// the first bytes go out without waiting for it.
class H2muxStream final : public adapter::Stream {
 public:
  H2muxStream(std::unique_ptr<transport::H2Stream> inner, std::shared_ptr<std::size_t> count,
              std::string name)
      : inner_(std::move(inner)), count_(std::move(count)), name_(std::move(name)) {
    ++*count_;
  }
  ~H2muxStream() override { close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(asio::mutable_buffer buf) override {
    int status = 200;
    std::size_t n = 0;
    try {
      if (!answered_) {
        co_await inner_->response();
        status = inner_->received().status;
        answered_ = status == 200;
      }
      if (answered_) n = co_await inner_->readSome(buf);
    } catch (const std::runtime_error& e) {
      throw failure(e);
    }
    if (status != 200)
      throw std::runtime_error(name_ + ": the server answered the multiplexed stream with " +
                               "HTTP status " + std::to_string(status));
    co_return n;
  }
  adapter::Task<void> writeAll(asio::const_buffer buf) override {
    try {
      co_await inner_->writeAll(buf);
    } catch (const std::runtime_error& e) {
      throw failure(e);
    }
  }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    --*count_;
    inner_->close();
  }

 private:
  std::runtime_error failure(const std::runtime_error& e) const {
    return std::runtime_error(name_ + ": multiplex session (h2mux) failed: " + e.what());
  }
  std::unique_ptr<transport::H2Stream> inner_;
  std::shared_ptr<std::size_t> count_;
  std::string name_;
  bool answered_ = false;
  bool closed_ = false;
};

class H2muxSession final : public Session {
 public:
  H2muxSession(std::shared_ptr<transport::H2Session> h2, std::string name)
      : h2_(std::move(h2)), name_(std::move(name)) {}
  ~H2muxSession() override { h2_->close(); }
  adapter::StreamPtr open() override {
    if (h2_->failed())
      throw std::runtime_error(name_ + ": multiplex session (h2mux) failed: " + h2_->error());
    transport::H2Request request;
    request.method = "CONNECT";
    request.authority = "localhost";
    return std::make_unique<H2muxStream>(h2_->open(request, false), count_, name_);
  }
  bool usable() const override { return !h2_->failed() && h2_->acceptsStreams(); }
  std::size_t streams() const override { return *count_; }
  void close() noexcept override { h2_->close(); }

 private:
  std::shared_ptr<transport::H2Session> h2_;
  std::string name_;
  std::shared_ptr<std::size_t> count_ = std::make_shared<std::size_t>(0);
};

}  // namespace

adapter::Task<std::shared_ptr<Session>> startSession(Protocol protocol, adapter::StreamPtr inner,
                                                     std::string name) {
  if (protocol == Protocol::kH2mux) {
    auto h2 = co_await transport::H2Session::start(std::move(inner));
    co_return std::make_shared<H2muxSession>(std::move(h2), std::move(name));
  }
  auto session = std::make_shared<FrameSession>(protocol, std::move(inner), std::move(name));
  session->start();
  co_return session;
}

adapter::Task<std::size_t> PaddingStream::readSome(asio::mutable_buffer buf) {
  for (;;) {
    if (framesRead_ >= kPaddedFrames && !inFrame_) {
      if (reader_.available() > 0) co_return reader_.take(buf);
      co_return co_await inner_->readSome(buf);
    }
    if (!inFrame_) {
      if (!co_await reader_.fill(kPaddingFrameHeader, true)) co_return 0;
      auto f = parsePaddingFrame({reader_.data(), kPaddingFrameHeader});
      reader_.consume(kPaddingFrameHeader);
      dataLeft_ = f.item->dataLength;
      paddingLeft_ = f.item->paddingLength;
      inFrame_ = true;
    }
    if (dataLeft_ > 0) {
      co_await reader_.fill(1);
      std::size_t n = std::min({buf.size(), dataLeft_, reader_.available()});
      std::memcpy(buf.data(), reader_.data(), n);
      reader_.consume(n);
      dataLeft_ -= n;
      co_return n;
    }
    while (paddingLeft_ > 0) {
      co_await reader_.fill(1);
      std::size_t n = std::min(paddingLeft_, reader_.available());
      reader_.consume(n);
      paddingLeft_ -= n;
    }
    inFrame_ = false;
    ++framesRead_;
  }
}

adapter::Task<void> PaddingStream::writeAll(asio::const_buffer buf) {
  if (framesWritten_ >= kPaddedFrames) co_return co_await inner_->writeAll(buf);
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t left = buf.size();
  std::vector<uint8_t> out;
  while (left > 0 && framesWritten_ < kPaddedFrames) {
    std::size_t n = std::min<std::size_t>(left, 0xffff);
    appendPaddingFrame(out, {p, n}, muxPaddingLength());
    ++framesWritten_;
    p += n;
    left -= n;
  }
  out.insert(out.end(), p, p + left);
  co_await inner_->writeAll(asio::buffer(out));
}

}  // namespace engine::protocol::mux
