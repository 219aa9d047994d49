#include "engine/protocol/vmess/vmess_stream.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "engine/adapter/socksaddr_wire.h"
#include "engine/protocol/vmess/vmess_kdf.h"

namespace engine::protocol::vmess {

namespace {

constexpr std::size_t kTag = crypto::Aead::kTagLen;
constexpr std::size_t kMaxChunk = 16 * 1024;  // sealed payload bytes per chunk
constexpr uint8_t kOptChunkStream = 0x01, kOptChunkMasking = 0x04;

std::span<const uint8_t> text(std::string_view s) { return crypto::asBytes(s); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("vmess: " + what); }

crypto::Bytes chachaKey(std::span<const uint8_t> key) {
  auto a = crypto::md5(key);
  auto b = crypto::md5(a);
  crypto::Bytes k(a.begin(), a.end());
  k.insert(k.end(), b.begin(), b.end());
  return k;
}

}  // namespace

std::array<uint8_t, 12> VmessStream::Direction::nonce() {
  std::array<uint8_t, 12> n;
  n[0] = uint8_t(count >> 8);
  n[1] = uint8_t(count);
  std::memcpy(n.data() + 2, iv.data() + 2, 10);
  ++count;
  return n;
}

VmessStream::VmessStream(adapter::StreamPtr inner, std::span<const uint8_t> uuid, Security security)
    : inner_(std::move(inner)), cmdKey_(cmdKey(uuid)), security_(security) {}

VmessStream::~VmessStream() = default;

void VmessStream::initDirection(Direction& d, std::span<const uint8_t> key,
                                std::span<const uint8_t> iv) {
  std::copy(iv.begin(), iv.begin() + 16, d.iv.begin());
  d.mask.emplace(iv.first(16));
  if (security_ == Security::kAes128Gcm) {
    d.aead.emplace(crypto::AeadKind::kAes128Gcm, key.first(16));
  } else if (security_ == Security::kChaCha20Poly1305) {
    d.aead.emplace(crypto::AeadKind::kChaCha20Poly1305, chachaKey(key.first(16)));
  }
}

adapter::Task<void> VmessStream::handshake(Command command, const adapter::Socksaddr& destination) {
  crypto::randomBytes(reqKey_);
  crypto::randomBytes(reqIv_);
  uint8_t auth[1];
  crypto::randomBytes(auth);
  responseAuth_ = auth[0];
  initDirection(out_, reqKey_, reqIv_);

  // The command: version, body IV and key, response auth, options, padding|security, reserved,
  // command, port-first address, padding, FNV-1a checksum.
  std::vector<uint8_t> cmd = {1};
  cmd.insert(cmd.end(), reqIv_.begin(), reqIv_.end());
  cmd.insert(cmd.end(), reqKey_.begin(), reqKey_.end());
  uint8_t padLen = uint8_t(crypto::randomBetween(0, 15));
  cmd.insert(cmd.end(), {responseAuth_, uint8_t(kOptChunkStream | kOptChunkMasking),
                         uint8_t(padLen << 4 | uint8_t(security_)), 0, uint8_t(command)});
  adapter::appendPortAddr(cmd, destination);
  std::size_t at = cmd.size();
  cmd.resize(at + padLen);
  crypto::randomBytes(std::span(cmd).subspan(at));
  uint32_t f = crypto::fnv1a32(cmd);
  cmd.insert(cmd.end(), {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f)});

  // The envelope: auth id (time, random, CRC32, AES-encrypted), sealed length, nonce, command.
  uint8_t authId[16];
  uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  for (int i = 0; i < 8; ++i) authId[i] = uint8_t(now >> (56 - 8 * i));
  crypto::randomBytes(std::span(authId + 8, 4));
  uint32_t crc = crypto::crc32(std::span(authId, 12));
  for (int i = 0; i < 4; ++i) authId[12 + i] = uint8_t(crc >> (24 - 8 * i));
  crypto::aesEncryptBlock(kdf16(cmdKey_, {text("AES Auth ID Encryption")}), authId, authId);
  uint8_t connNonce[8];
  crypto::randomBytes(connNonce);
  std::span<const uint8_t> aid(authId, 16), cn(connNonce, 8);

  wbuf_.assign(authId, authId + 16);
  uint8_t len[2] = {uint8_t(cmd.size() >> 8), uint8_t(cmd.size())};
  crypto::Aead lenAead(crypto::AeadKind::kAes128Gcm,
                       kdf16(cmdKey_, {text("VMess Header AEAD Key_Length"), aid, cn}));
  auto lenNonce = kdf(cmdKey_, {text("VMess Header AEAD Nonce_Length"), aid, cn});
  wbuf_.resize(16 + 2 + kTag);
  lenAead.seal(std::span(lenNonce).first(12), len, wbuf_.data() + 16, aid);
  wbuf_.insert(wbuf_.end(), connNonce, connNonce + 8);
  crypto::Aead hdrAead(crypto::AeadKind::kAes128Gcm,
                       kdf16(cmdKey_, {text("VMess Header AEAD Key"), aid, cn}));
  auto hdrNonce = kdf(cmdKey_, {text("VMess Header AEAD Nonce"), aid, cn});
  std::size_t hdrAt = wbuf_.size();
  wbuf_.resize(hdrAt + cmd.size() + kTag);
  hdrAead.seal(std::span(hdrNonce).first(12), cmd, wbuf_.data() + hdrAt, aid);
  co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

void VmessStream::sealChunk(std::span<const uint8_t> payload) {
  std::size_t sealedLen = payload.size() + (out_.aead ? kTag : 0);
  uint16_t size = uint16_t(sealedLen) ^ out_.mask->nextU16();
  std::size_t at = wbuf_.size();
  wbuf_.resize(at + 2 + sealedLen);
  wbuf_[at] = uint8_t(size >> 8);
  wbuf_[at + 1] = uint8_t(size);
  if (out_.aead) {
    auto n = out_.nonce();
    out_.aead->seal(n, payload, wbuf_.data() + at + 2);
  } else {
    std::memcpy(wbuf_.data() + at + 2, payload.data(), payload.size());
  }
}

adapter::Task<void> VmessStream::writeAll(boost::asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t n = buf.size();
  std::size_t maxPayload = kMaxChunk - (out_.aead ? kTag : 0);
  wbuf_.clear();
  while (n > 0) {
    std::size_t take = std::min(n, maxPayload);
    sealChunk(std::span(p, take));
    p += take;
    n -= take;
  }
  if (!wbuf_.empty()) co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<void> VmessStream::shutdownWrite() {
  wbuf_.clear();
  sealChunk({});
  co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<void> VmessStream::readResponseHeader() {
  auto rk = crypto::sha256(reqKey_), ri = crypto::sha256(reqIv_);
  std::span<const uint8_t> respKey(rk.data(), 16), respIv(ri.data(), 16);
  crypto::Aead lenAead(crypto::AeadKind::kAes128Gcm,
                       kdf16(respKey, {text("AEAD Resp Header Len Key")}));
  auto lenNonce = kdf(respIv, {text("AEAD Resp Header Len IV")});
  co_await reader_.fill(2 + kTag);
  uint8_t* h = reader_.data();
  if (!lenAead.open(std::span(lenNonce).first(12), std::span(h, 2 + kTag), h)) {
    fail("response header did not authenticate (wrong id or security?)");
  }
  std::size_t len = std::size_t(h[0]) << 8 | h[1];
  reader_.consume(2 + kTag);
  crypto::Aead hdrAead(crypto::AeadKind::kAes128Gcm,
                       kdf16(respKey, {text("AEAD Resp Header Key")}));
  auto hdrNonce = kdf(respIv, {text("AEAD Resp Header IV")});
  co_await reader_.fill(len + kTag);
  h = reader_.data();
  if (len < 4 || !hdrAead.open(std::span(hdrNonce).first(12), std::span(h, len + kTag), h)) {
    fail("response header did not authenticate");
  }
  if (h[0] != responseAuth_) fail("response does not answer this request");
  reader_.consume(len + kTag);
  initDirection(in_, respKey, respIv);
  headerRead_ = true;
}

// Opens the chunk of `size` sealed bytes at reader_.data(); false when it is the end marker.
bool VmessStream::openChunk(std::size_t size) {
  std::size_t tag = in_.aead ? kTag : 0;
  if (size < tag) fail("chunk shorter than its tag");
  if (size == tag) {
    reader_.consume(tag);
    ended_ = true;
    return false;
  }
  uint8_t* p = reader_.data();
  if (in_.aead) {
    auto n = in_.nonce();
    if (!in_.aead->open(n, std::span(p, size), p)) fail("chunk did not authenticate");
  }
  pending_ = size - tag;
  trailer_ = tag;
  return true;
}

// Makes the next chunk's payload pending; false at the end of the response.
adapter::Task<bool> VmessStream::nextChunk() {
  if (ended_) co_return false;
  if (!headerRead_) co_await readResponseHeader();
  if (!nextSize_) {
    bool more = co_await reader_.fill(2, true);
    if (!more) {
      ended_ = true;
      co_return false;
    }
    nextSize_ = uint16_t(reader_.data()[0] << 8 | reader_.data()[1]) ^ in_.mask->nextU16();
    reader_.consume(2);
  }
  std::size_t size = *nextSize_;
  nextSize_.reset();
  co_await reader_.fill(size);
  co_return openChunk(size);
}

bool VmessStream::nextChunkBuffered() {
  if (ended_ || !headerRead_) return false;
  if (!nextSize_) {
    if (reader_.available() < 2) return false;
    nextSize_ = uint16_t(reader_.data()[0] << 8 | reader_.data()[1]) ^ in_.mask->nextU16();
    reader_.consume(2);
  }
  return reader_.available() >= *nextSize_;
}

// Returns the pending chunk and every further chunk already buffered that fits, so a server
// sending many small chunks costs one read here, not one per chunk.
adapter::Task<std::size_t> VmessStream::readSome(boost::asio::mutable_buffer buf) {
  auto* out = static_cast<uint8_t*>(buf.data());
  std::size_t total = 0;
  while (total < buf.size()) {
    if (pending_ == 0) {
      if (total > 0) {
        if (!nextChunkBuffered()) break;
        std::size_t size = *nextSize_;
        nextSize_.reset();
        if (!openChunk(size)) break;
      } else {
        bool more = co_await nextChunk();
        if (!more) co_return 0;
      }
    }
    std::size_t n = std::min(pending_, buf.size() - total);
    std::memcpy(out + total, reader_.data(), n);
    reader_.consume(n);
    pending_ -= n;
    total += n;
    if (pending_ == 0) reader_.consume(trailer_);
  }
  co_return total;
}

adapter::Task<std::size_t> VmessStream::readChunk(boost::asio::mutable_buffer buf) {
  if (pending_ == 0) {
    bool more = co_await nextChunk();
    if (!more) co_return 0;
  }
  std::size_t n = std::min(pending_, buf.size());
  std::memcpy(buf.data(), reader_.data(), n);
  reader_.consume(pending_ + trailer_);
  pending_ = 0;
  co_return n;
}

}  // namespace engine::protocol::vmess
