#include "engine/protocol/vmess/vmess_stream.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"
#include "engine/protocol/vmess/vmess_kdf.h"
#include "engine/protocol/vmess/vmess_legacy.h"

namespace engine::protocol::vmess {

namespace {

constexpr std::size_t kTag = crypto::Aead::kTagLen;
constexpr std::size_t kMaxChunk = 16 * 1024;  // sealed payload bytes per chunk
constexpr uint8_t kOptChunkStream = 0x01, kOptChunkMasking = 0x04, kOptGlobalPadding = 0x08,
                  kOptAuthenticatedLength = 0x20;
// Payload bytes per chunk, leaving room for the largest padding within kMaxChunk.
constexpr std::size_t kMaxPadding = 63;

std::span<const uint8_t> text(std::string_view s) { return crypto::asBytes(s); }

crypto::Bytes chachaKey(std::span<const uint8_t> key) {
  auto a = crypto::md5(key);
  auto b = crypto::md5(a);
  crypto::Bytes k(a.begin(), a.end());
  k.insert(k.end(), b.begin(), b.end());
  return k;
}

}  // namespace

std::array<uint8_t, 12> VmessStream::Direction::nonce(uint16_t& counter) {
  std::array<uint8_t, 12> n;
  n[0] = uint8_t(counter >> 8);
  n[1] = uint8_t(counter);
  std::memcpy(n.data() + 2, iv.data() + 2, 10);
  ++counter;
  return n;
}

VmessStream::VmessStream(adapter::StreamPtr inner, std::span<const uint8_t> uuid,
                         StreamOptions options)
    : inner_(std::move(inner)),
      uuid_(uuid.begin(), uuid.end()),
      cmdKey_(cmdKey(uuid)),
      options_(std::move(options)) {}

VmessStream::~VmessStream() = default;

void VmessStream::fail(const std::string& what) const {
  throw std::runtime_error(options_.name + ": " + what);
}

void VmessStream::initDirection(Direction& d, std::span<const uint8_t> key,
                                std::span<const uint8_t> iv) {
  std::copy(iv.begin(), iv.begin() + 16, d.iv.begin());
  d.mask.emplace(iv.first(16));
  auto make = [&](std::optional<crypto::Aead>& aead, std::span<const uint8_t> k) {
    if (options_.security == Security::kAes128Gcm) {
      aead.emplace(crypto::AeadKind::kAes128Gcm, k.first(16));
    } else if (options_.security == Security::kChaCha20Poly1305) {
      aead.emplace(crypto::AeadKind::kChaCha20Poly1305, chachaKey(k.first(16)));
    }
  };
  make(d.aead, key);
  if (options_.authenticatedLength) make(d.lengthAead, kdf16(key.first(16), {text("auth_len")}));
}

// The command: version, body IV and key, response auth, options, padding|security, reserved,
// command, port-first address, padding, FNV-1a checksum.
std::vector<uint8_t> VmessStream::command(Command command, const adapter::Socksaddr& destination) {
  crypto::randomBytes(reqKey_);
  crypto::randomBytes(reqIv_);
  uint8_t auth[1];
  crypto::randomBytes(auth);
  responseAuth_ = auth[0];
  uint8_t opts = kOptChunkStream | kOptChunkMasking;
  if (options_.globalPadding) opts |= kOptGlobalPadding;
  if (options_.authenticatedLength) opts |= kOptAuthenticatedLength;
  std::vector<uint8_t> cmd = {1};
  cmd.insert(cmd.end(), reqIv_.begin(), reqIv_.end());
  cmd.insert(cmd.end(), reqKey_.begin(), reqKey_.end());
  uint8_t padLen = uint8_t(crypto::randomBetween(0, 15));
  cmd.insert(cmd.end(), {responseAuth_, opts, uint8_t(padLen << 4 | uint8_t(options_.security)), 0,
                         uint8_t(command)});
  if (command != Command::kMux) adapter::appendPortAddr(cmd, destination);
  std::size_t at = cmd.size();
  cmd.resize(at + padLen);
  crypto::randomBytes(std::span(cmd).subspan(at));
  uint32_t f = crypto::fnv1a32(cmd);
  cmd.insert(cmd.end(), {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f)});
  return cmd;
}

adapter::Task<void> VmessStream::handshake(Command command, const adapter::Socksaddr& destination) {
  auto cmd = this->command(command, destination);
  padded_ =
      options_.globalPadding && (options_.security != Security::kNone || command == Command::kUdp);
  initDirection(out_, reqKey_, reqIv_);
  if (options_.legacyHeader) {
    writeLegacyHeader(cmd);
  } else {
    writeAeadHeader(cmd);
  }
  co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

// The auth over a timestamp up to 30 seconds off the current time, then the encrypted command.
void VmessStream::writeLegacyHeader(std::span<uint8_t> cmd) {
  uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  uint64_t timestamp = now - 30 + crypto::randomBetween(0, 60);
  auto auth = legacy::authHash(uuid_, timestamp);
  legacy::Aes128Cfb(cmdKey_, legacy::commandIv(timestamp), true).apply(cmd);
  wbuf_.assign(auth.begin(), auth.end());
  wbuf_.insert(wbuf_.end(), cmd.begin(), cmd.end());
}

// The envelope: auth id (time, random, CRC32, AES-encrypted), sealed length, nonce, command.
void VmessStream::writeAeadHeader(std::span<const uint8_t> cmd) {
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
}

void VmessStream::sealChunk(std::span<const uint8_t> payload) {
  std::size_t tag = out_.aead ? kTag : 0;
  std::size_t sealedLen = payload.size() + tag;
  std::size_t padding = nextPadding(out_);
  std::size_t sizeLen = sizeBytes(out_);
  std::size_t at = wbuf_.size();
  wbuf_.resize(at + sizeLen + sealedLen + padding);
  uint8_t* p = wbuf_.data() + at;
  if (out_.lengthAead) {
    // The sealed length counts the payload and the padding, without the payload's tag.
    uint16_t v = uint16_t(sealedLen + padding - tag);
    uint8_t len[2] = {uint8_t(v >> 8), uint8_t(v)};
    out_.lengthAead->seal(out_.nonce(out_.lengthCount), len, p);
  } else {
    uint16_t size = uint16_t(sealedLen + padding) ^ out_.mask->nextU16();
    p[0] = uint8_t(size >> 8);
    p[1] = uint8_t(size);
  }
  p += sizeLen;
  if (out_.aead) {
    out_.aead->seal(out_.nonce(out_.count), payload, p);
  } else if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
  }
  if (padding > 0) crypto::randomBytes(std::span(p + sealedLen, padding));
}

adapter::Task<void> VmessStream::writeAll(boost::asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t n = buf.size();
  std::size_t maxPayload = kMaxChunk - kMaxPadding - (out_.aead ? kTag : 0);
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

adapter::Task<void> VmessStream::readLegacyResponseHeader() {
  auto rk = crypto::md5(reqKey_), ri = crypto::md5(reqIv_);
  legacy::Aes128Cfb cfb(rk, ri, false);
  // Response auth, options, command, command length, then the command (skipped).
  if (!co_await reader_.fill(4, true)) fail("the server closed the connection (wrong uuid?)");
  uint8_t* h = reader_.data();
  cfb.apply(std::span(h, 4));
  if (h[0] != responseAuth_) fail("response does not answer this request (wrong uuid?)");
  std::size_t commandLen = h[3];
  reader_.consume(4);
  co_await reader_.fill(commandLen);
  cfb.apply(std::span(reader_.data(), commandLen));
  reader_.consume(commandLen);
  initDirection(in_, rk, ri);
  headerRead_ = true;
}

adapter::Task<void> VmessStream::readResponseHeader() {
  if (options_.legacyHeader) {
    co_await readLegacyResponseHeader();
    co_return;
  }
  auto rk = crypto::sha256(reqKey_), ri = crypto::sha256(reqIv_);
  std::span<const uint8_t> respKey(rk.data(), 16), respIv(ri.data(), 16);
  crypto::Aead lenAead(crypto::AeadKind::kAes128Gcm,
                       kdf16(respKey, {text("AEAD Resp Header Len Key")}));
  auto lenNonce = kdf(respIv, {text("AEAD Resp Header Len IV")});
  if (!co_await reader_.fill(2 + kTag, true))
    fail("the server closed the connection (wrong uuid?)");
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

// Opens the chunk of `size` bytes (sealed payload, then `padding`) at reader_.data(); false when
// it is the end marker.
bool VmessStream::openChunk(std::size_t size, std::size_t padding) {
  std::size_t tag = in_.aead ? kTag : 0;
  if (size < tag + padding) fail("chunk shorter than its tag and padding");
  std::size_t sealed = size - padding;
  if (sealed == tag) {
    reader_.consume(size);
    ended_ = true;
    return false;
  }
  uint8_t* p = reader_.data();
  if (in_.aead) {
    if (!in_.aead->open(in_.nonce(in_.count), std::span(p, sealed), p)) {
      fail("chunk did not authenticate");
    }
  }
  pending_ = sealed - tag;
  trailer_ = tag + padding;
  return true;
}

void VmessStream::decodeSize() {
  nextPadding_ = nextPadding(in_);
  uint8_t* p = reader_.data();
  if (in_.lengthAead) {
    uint8_t len[2];
    if (!in_.lengthAead->open(in_.nonce(in_.lengthCount), std::span(p, 2 + kTag), len)) {
      fail("chunk length did not authenticate");
    }
    nextSize_ = (std::size_t(len[0]) << 8 | len[1]) + (in_.aead ? kTag : 0);
  } else {
    nextSize_ = uint16_t(p[0] << 8 | p[1]) ^ in_.mask->nextU16();
  }
  reader_.consume(sizeBytes(in_));
}

// Makes the next chunk's payload pending; false at the end of the response.
adapter::Task<bool> VmessStream::nextChunk() {
  if (ended_) co_return false;
  if (!headerRead_) {
    try {
      co_await readResponseHeader();
    } catch (const boost::system::system_error& e) {
      // A server that does not know the user drops the connection, often with a reset.
      fail(std::string("the server closed the connection (wrong uuid?): ") + e.what());
    }
  }
  if (!nextSize_) {
    bool more = co_await reader_.fill(sizeBytes(in_), true);
    if (!more) {
      ended_ = true;
      co_return false;
    }
    decodeSize();
  }
  std::size_t size = *nextSize_;
  nextSize_.reset();
  co_await reader_.fill(size);
  co_return openChunk(size, nextPadding_);
}

bool VmessStream::nextChunkBuffered() {
  if (ended_ || !headerRead_) return false;
  if (!nextSize_) {
    if (reader_.available() < sizeBytes(in_)) return false;
    decodeSize();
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
        if (!openChunk(size, nextPadding_)) break;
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
