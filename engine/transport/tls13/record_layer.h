// The TLS record layer of the own client: framing of records read from and written to an inner
// stream, and their AEAD protection once traffic keys are set (sequence-numbered nonces, inner
// content types, padding removal, key updates). One object per connection, used by one reader
// and one writer coroutine on the stream's executor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/adapter/stream.h"
#include "engine/crypto/aead.h"
#include "engine/transport/tls13/key_schedule.h"

namespace engine::transport::tls13 {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

constexpr std::size_t kMaxPlaintext = 16384;

// One direction's protection: the AEAD with the current traffic secret and its sequence number.
class RecordProtection {
 public:
  RecordProtection(const SuiteInfo& suite, crypto::Bytes secret);
  // Appends one protected record of `type` carrying `plain` (at most kMaxPlaintext bytes).
  void seal(uint8_t type, std::span<const uint8_t> plain, crypto::Bytes& out);
  // Opens the body of a protected record in place: the inner content type and the length of the
  // plaintext at the start of `body`. Nullopt when authentication fails or no type is found.
  std::optional<std::pair<uint8_t, std::size_t>> open(std::span<const uint8_t, 5> header,
                                                      std::span<uint8_t> body);
  // Moves to the next traffic secret (KeyUpdate) and restarts the sequence.
  void update();
  uint64_t sequence() const { return seq_; }

 private:
  RecordProtection(const SuiteInfo& suite, crypto::Bytes secret, TrafficKeys keys);
  void nonce(uint8_t out[12]) const;
  const SuiteInfo* suite_;
  crypto::Bytes secret_;
  crypto::Bytes iv_;
  crypto::Aead aead_;
  uint64_t seq_ = 0;
};

// A record as read: its outer or (when protected) inner type and its plaintext.
struct Record {
  uint8_t type = 0;
  std::span<uint8_t> body;  // valid until the next read
};

// Records read from an inner stream, opened when a read key is set.
class RecordReader {
 public:
  explicit RecordReader(adapter::Stream& inner) : inner_(inner), buf_(64 * 1024) {}
  // The next record; nullopt when the inner stream ended cleanly between records. Throws
  // std::runtime_error("tls: ...") for a malformed record, a truncated one or a failed opening.
  adapter::Task<std::optional<Record>> read();
  void setKeys(const SuiteInfo& suite, crypto::Bytes secret);
  RecordProtection* protection() { return protect_ ? &*protect_ : nullptr; }
  // The bytes read from the inner stream that no read() has taken yet, taken out.
  crypto::Bytes takeBuffered() {
    crypto::Bytes out(buf_.begin() + std::ptrdiff_t(start_), buf_.begin() + std::ptrdiff_t(end_));
    start_ = end_ = 0;
    return out;
  }

  // Splits buffered bytes into one record: its header and body length, when whole. Throws
  // std::runtime_error for a header no TLS peer sends. Exposed for the parser fuzz target.
  static std::optional<std::size_t> wholeRecord(std::span<const uint8_t> buffered);

 private:
  adapter::Stream& inner_;
  crypto::Bytes buf_;
  std::size_t start_ = 0, end_ = 0;  // buffered bytes not yet taken
  std::optional<RecordProtection> protect_;
};

}  // namespace engine::transport::tls13
