#include "engine/protocol/shadowsocks/shadowsocks_stream.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::shadowsocks {

namespace {

constexpr std::size_t kAeadMaxPayload = 0x3FFF;
constexpr std::size_t k2022MaxPayload = 0xFFFF;
constexpr uint8_t kClientStream = 0, kServerStream = 1;

}  // namespace

uint64_t systemUnixNow() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

ShadowsocksStream::ShadowsocksStream(adapter::StreamPtr inner, Method method, crypto::Bytes key,
                                     UnixClock clock, std::string name, log::Logger* logger)
    : inner_(std::move(inner)),
      method_(std::move(method)),
      key_(std::move(key)),
      clock_(std::move(clock)),
      name_(std::move(name)),
      logger_(logger) {}

ShadowsocksStream::~ShadowsocksStream() = default;

void ShadowsocksStream::fail(const std::string& what) const {
  std::string message = name_ + ": " + what;
  if (logger_) logger_->error(message);
  throw std::runtime_error(message);
}

void ShadowsocksStream::failUnanswered() {
  const std::string what =
      "the server closed the connection without answering (wrong password or method?)";
  if (unansweredTold_) throw std::runtime_error(name_ + ": " + what);
  unansweredTold_ = true;
  fail(what);
}

bool ShadowsocksStream::endedByPeer(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::connection_reset ||
         e.code() == boost::asio::error::broken_pipe;
}

void ShadowsocksStream::sealChunk(std::span<const uint8_t> plain) {
  std::size_t at = wbuf_.size();
  wbuf_.resize(at + plain.size() + kTag);
  enc_->seal(encNonce_, plain, wbuf_.data() + at);
  crypto::incrementNonceLe(encNonce_);
}

adapter::Task<void> ShadowsocksStream::handshake(const adapter::Socksaddr& destination) {
  wbuf_.clear();
  std::vector<uint8_t> addr;
  adapter::appendSocksaddr(addr, destination);
  if (method_.edition == Edition::kNone) {
    co_await inner_->writeAll(boost::asio::buffer(addr));
    co_return;
  }
  if (method_.edition == Edition::kStream) {
    wbuf_.resize(method_.stream->ivLen);
    crypto::randomBytes(wbuf_);
    streamEnc_.emplace(*method_.stream, key_, wbuf_, crypto::StreamCipher::Direction::kEncrypt);
    std::size_t at = wbuf_.size();
    wbuf_.insert(wbuf_.end(), addr.begin(), addr.end());
    streamEnc_->apply(std::span(wbuf_).subspan(at));
    co_await inner_->writeAll(boost::asio::buffer(wbuf_));
    co_return;
  }
  requestSalt_.resize(method_.keyLen);
  crypto::randomBytes(requestSalt_);
  enc_.emplace(method_.aead, sessionKey(method_, key_, requestSalt_));
  encNonce_.assign(crypto::Aead::nonceLen(method_.aead), 0);
  wbuf_.insert(wbuf_.end(), requestSalt_.begin(), requestSalt_.end());
  if (method_.edition == Edition::kAead) {
    std::vector<uint8_t> len;
    putU16(len, uint16_t(addr.size()));
    sealChunk(len);
    sealChunk(addr);
  } else {
    // No payload is known yet, so the variable header carries random padding instead.
    std::vector<uint8_t> var = addr;
    uint16_t padding = uint16_t(crypto::randomBetween(1, 900));
    putU16(var, padding);
    std::size_t at = var.size();
    var.resize(at + padding);
    crypto::randomBytes(std::span(var).subspan(at));
    std::vector<uint8_t> fixed;
    fixed.push_back(kClientStream);
    putU64(fixed, clock_());
    putU16(fixed, uint16_t(var.size()));
    sealChunk(fixed);
    sealChunk(var);
  }
  co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<void> ShadowsocksStream::writeAll(boost::asio::const_buffer buf) {
  if (method_.edition == Edition::kNone) {
    co_await inner_->writeAll(buf);
    co_return;
  }
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t n = buf.size();
  if (method_.edition == Edition::kStream) {
    wbuf_.assign(p, p + n);
    streamEnc_->apply(wbuf_);
    if (wbuf_.empty()) co_return;
    bool refused = false;
    try {
      co_await inner_->writeAll(boost::asio::buffer(wbuf_));
    } catch (const boost::system::system_error& e) {
      // The server ended the connection before its IV: it could not read the request.
      if (streamDec_ || !endedByPeer(e)) throw;
      refused = true;
    }
    if (refused) failUnanswered();
    co_return;
  }
  std::size_t maxPayload = method_.edition == Edition::kAead ? kAeadMaxPayload : k2022MaxPayload;
  wbuf_.clear();
  wbuf_.reserve(n + (n / maxPayload + 1) * (2 + 2 * kTag));
  while (n > 0) {
    std::size_t take = std::min(n, maxPayload);
    uint8_t len[2] = {uint8_t(take >> 8), uint8_t(take)};
    sealChunk(len);
    sealChunk(std::span(p, take));
    p += take;
    n -= take;
  }
  if (!wbuf_.empty()) co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

// Reads the response salt (and, for 2022, the response header); false on a clean end of stream
// before any byte.
adapter::Task<bool> ShadowsocksStream::openResponseStart() {
  std::size_t saltLen = method_.keyLen;
  bool more = co_await reader_.fill(saltLen, true);
  if (!more) co_return false;
  crypto::Bytes salt(reader_.data(), reader_.data() + saltLen);
  reader_.consume(saltLen);
  dec_.emplace(method_.aead, sessionKey(method_, key_, salt));
  decNonce_.assign(crypto::Aead::nonceLen(method_.aead), 0);
  responseStarted_ = true;
  co_return true;
}

// Reads and opens the next length chunk; none when the stream ended cleanly (eofOk).
adapter::Task<std::optional<std::size_t>> ShadowsocksStream::nextChunkLength(bool eofOk) {
  if (method_.edition == Edition::k2022 && !dec_) {
    bool more = co_await openResponseStart();
    if (!more) co_return std::nullopt;
    std::size_t headerLen = 1 + 8 + method_.keyLen + 2;
    co_await reader_.fill(headerLen + kTag);
    uint8_t* h = reader_.data();
    if (!dec_->open(decNonce_, std::span(h, headerLen + kTag), h))
      fail("response header did not authenticate");
    crypto::incrementNonceLe(decNonce_);
    uint64_t ts = getU64(h + 1);
    uint64_t now = clock_();
    if (h[0] != kServerStream) fail("response header has the wrong type");
    if ((ts > now ? ts - now : now - ts) > kMaxClockSkew)
      fail("response header is too old (replay?)");
    if (std::memcmp(h + 9, requestSalt_.data(), method_.keyLen) != 0) {
      fail("response does not answer this request");
    }
    std::size_t len = std::size_t(h[9 + method_.keyLen]) << 8 | h[10 + method_.keyLen];
    reader_.consume(headerLen + kTag);
    co_return len;
  }
  if (!dec_) {
    bool started = co_await openResponseStart();
    if (!started) co_return std::nullopt;
  }
  bool more = co_await reader_.fill(2 + kTag, eofOk);
  if (!more) co_return std::nullopt;
  uint8_t* h = reader_.data();
  if (!dec_->open(decNonce_, std::span(h, 2 + kTag), h)) fail("length chunk did not authenticate");
  crypto::incrementNonceLe(decNonce_);
  std::size_t len = std::size_t(h[0]) << 8 | h[1];
  reader_.consume(2 + kTag);
  if (method_.edition == Edition::kAead) len &= kAeadMaxPayload;
  co_return len;
}

adapter::Task<void> ShadowsocksStream::waitReadable() {
  if (reader_.available() > 0 || pending_ > 0) co_return;
  co_await inner_->waitReadable();
}

adapter::Task<std::size_t> ShadowsocksStream::readSome(boost::asio::mutable_buffer buf) {
  if (method_.edition == Edition::kNone) {
    std::size_t n = co_await inner_->readSome(buf);
    co_return n;
  }
  if (method_.edition == Edition::kStream) {
    std::size_t n = co_await readStream(buf);
    co_return n;
  }
  // As many chunks as have arrived whole go out in one read, each opened straight into `buf`
  // where it fits: a read from the server carries several chunks of at most 16 KiB, and handing
  // them on one by one would cost a write to the client for each. Only the first chunk is
  // waited for.
  auto* dst = static_cast<uint8_t*>(buf.data());
  std::size_t out = 0;
  for (;;) {
    if (pending_ > 0) {  // the rest of a chunk opened in place
      std::size_t n = std::min(pending_, buf.size() - out);
      std::memcpy(dst + out, reader_.data(), n);
      reader_.consume(n);
      pending_ -= n;
      if (pending_ == 0) reader_.consume(kTag);
      out += n;
    }
    if (out == buf.size()) co_return out;
    if (!nextLen_) {
      if (out > 0 && reader_.available() < 2 + kTag) co_return out;
      auto next = co_await nextChunkLength(true);
      if (!next) co_return out;
      nextLen_ = *next;
    }
    const std::size_t len = *nextLen_;
    if (out > 0 && reader_.available() < len + kTag) co_return out;
    co_await reader_.fill(len + kTag);
    nextLen_.reset();
    uint8_t* p = reader_.data();
    const bool fits = len <= buf.size() - out;
    if (!dec_->open(decNonce_, std::span(p, len + kTag), fits ? dst + out : p))
      fail("payload chunk did not authenticate");
    crypto::incrementNonceLe(decNonce_);
    if (fits) {
      reader_.consume(len + kTag);
      out += len;
    } else {
      pending_ = len;
    }
  }
}

// A stream method's response: the server's IV, then key stream bytes. Without authentication, a
// server that closes before its IV is the only sign of a wrong password or method it gives (it
// cannot read the request), so that is reported instead of a clean end or a reset.
adapter::Task<std::size_t> ShadowsocksStream::readStream(boost::asio::mutable_buffer buf) {
  if (!streamDec_) {
    const std::size_t ivLen = method_.stream->ivLen;
    bool more = false;
    try {
      more = co_await reader_.fill(ivLen, true);
    } catch (const boost::system::system_error& e) {
      // A server that closes with the request unread resets the connection: the same sign.
      if (!endedByPeer(e)) throw;
    }
    if (!more) failUnanswered();
    streamDec_.emplace(*method_.stream, key_, std::span(reader_.data(), ivLen),
                       crypto::StreamCipher::Direction::kDecrypt);
    reader_.consume(ivLen);
  }
  std::size_t n = reader_.available() > 0 ? reader_.take(buf) : co_await inner_->readSome(buf);
  streamDec_->apply(std::span(static_cast<uint8_t*>(buf.data()), n));
  co_return n;
}

}  // namespace engine::protocol::shadowsocks
