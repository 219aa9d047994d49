#include "engine/transport/tls13/record_layer.h"

#include <cstring>
#include <stdexcept>

namespace engine::transport::tls13 {

namespace asio = boost::asio;

RecordProtection::RecordProtection(const SuiteInfo& suite, crypto::Bytes secret)
    : RecordProtection(suite, secret, trafficKeys(suite, secret)) {}

RecordProtection::RecordProtection(const SuiteInfo& suite, crypto::Bytes secret, TrafficKeys keys)
    : suite_(&suite),
      secret_(std::move(secret)),
      iv_(std::move(keys.iv)),
      aead_(suite.aead, keys.key) {}

void RecordProtection::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(seq_ >> (8 * i));
}

void RecordProtection::seal(uint8_t type, std::span<const uint8_t> plain, crypto::Bytes& out) {
  const std::size_t inner = plain.size() + 1;
  const std::size_t len = inner + crypto::Aead::kTagLen;
  const std::size_t at = out.size();
  out.resize(at + 5 + len);
  uint8_t* rec = out.data() + at;
  rec[0] = kApplicationData;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = uint8_t(len >> 8);
  rec[4] = uint8_t(len);
  if (!plain.empty()) std::memcpy(rec + 5, plain.data(), plain.size());
  rec[5 + plain.size()] = type;
  uint8_t n[12];
  nonce(n);
  aead_.seal(n, std::span<const uint8_t>(rec + 5, inner), rec + 5, std::span(rec, 5));
  ++seq_;
}

std::optional<std::pair<uint8_t, std::size_t>> RecordProtection::open(
    std::span<const uint8_t, 5> header, std::span<uint8_t> body) {
  if (body.size() < crypto::Aead::kTagLen + 1) return std::nullopt;
  uint8_t n[12];
  nonce(n);
  if (!aead_.open(n, body, body.data(), header)) return std::nullopt;
  ++seq_;
  std::size_t len = body.size() - crypto::Aead::kTagLen;
  while (len > 0 && body[len - 1] == 0) --len;  // padding
  if (len == 0) return std::nullopt;
  return std::pair{body[len - 1], len - 1};
}

void RecordProtection::update() {
  secret_ = nextTrafficSecret(suite_->sha384, secret_);
  auto keys = trafficKeys(*suite_, secret_);
  iv_ = std::move(keys.iv);
  aead_ = crypto::Aead(suite_->aead, keys.key);
  seq_ = 0;
}

std::optional<std::size_t> RecordReader::wholeRecord(std::span<const uint8_t> buffered) {
  if (buffered.size() < 5) return std::nullopt;
  const uint8_t type = buffered[0];
  if (type < kChangeCipherSpec || type > kApplicationData || buffered[1] != 3) {
    throw std::runtime_error("tls: the server sent something that is not a TLS record");
  }
  std::size_t len = std::size_t(buffered[3]) << 8 | buffered[4];
  if (len > kMaxPlaintext + 256) throw std::runtime_error("tls: record overflow");
  if (buffered.size() < 5 + len) return std::nullopt;
  return len;
}

void RecordReader::setKeys(const SuiteInfo& suite, crypto::Bytes secret) {
  protect_.emplace(suite, std::move(secret));
}

adapter::Task<std::optional<Record>> RecordReader::read() {
  for (;;) {
    auto have = std::span<const uint8_t>(buf_.data() + start_, end_ - start_);
    if (auto len = wholeRecord(have)) {
      uint8_t* rec = buf_.data() + start_;
      start_ += 5 + *len;
      std::span<uint8_t> body(rec + 5, *len);
      // Encrypted records arrive as application data; a change_cipher_spec record may come
      // among them for middlebox compatibility and is left in the clear.
      if (protect_ && rec[0] == kApplicationData) {
        auto opened = protect_->open(std::span<const uint8_t, 5>(rec, 5), body);
        if (!opened) throw std::runtime_error("tls: bad record MAC");
        co_return Record{opened->first, body.first(opened->second)};
      }
      if (protect_ && rec[0] != kChangeCipherSpec) {
        throw std::runtime_error("tls: unprotected record after the keys changed");
      }
      co_return Record{rec[0], body};
    }
    // Make room: move the partial record to the front of the buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    std::size_t n = co_await inner_.readSome(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    if (n == 0) {
      if (end_ == start_) co_return std::nullopt;
      throw std::runtime_error("tls: the connection ended inside a record");
    }
    end_ += n;
  }
}

}  // namespace engine::transport::tls13
