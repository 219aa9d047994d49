// TLS records as ShadowTLS moves them: whole records read from a stream (header and body, as
// they came), and application data records written around bytes of its own. Nothing here opens
// or seals TLS; the records only frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"
#include "engine/crypto/bytes.h"

namespace engine::protocol::shadowtls {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kAlertRecord = 21;
constexpr std::size_t kHeader = 5;
// The most bytes one written record carries, the TLS plaintext limit.
constexpr std::size_t kMaxRecordBody = 16384;

class RecordStream {
 public:
  explicit RecordStream(adapter::Stream& inner) : reader_(inner, 32 * 1024) {}
  // The next whole record, header first, valid until the next call; nullopt when the stream
  // ended cleanly between records. Throws std::runtime_error for bytes that are no TLS record,
  // boost::system::system_error for an end inside one.
  adapter::Task<std::optional<std::span<uint8_t>>> next();
  // The bytes read past the last record handed out, taken out.
  std::string takeBuffered();

 private:
  adapter::StreamReader reader_;
  std::size_t last_ = 0;  // the size of the record handed out last, consumed on the next call
};

// Appends application data records carrying `data`, each record's body opened by the
// `prefixLen` bytes `prefix(body)` writes for it (0: none), split at kMaxRecordBody.
template <class Prefix>
void appendRecords(crypto::Bytes& out, std::span<const uint8_t> data, std::size_t prefixLen,
                   Prefix prefix) {
  do {
    const std::size_t n = std::min(data.size(), kMaxRecordBody - prefixLen);
    const std::size_t len = n + prefixLen;
    const std::size_t at = out.size();
    out.resize(at + kHeader + len);
    uint8_t* rec = out.data() + at;
    rec[0] = kApplicationData;
    rec[1] = 3;
    rec[2] = 3;
    rec[3] = uint8_t(len >> 8);
    rec[4] = uint8_t(len);
    std::copy_n(data.data(), n, rec + kHeader + prefixLen);
    prefix(std::span<uint8_t>(rec + kHeader, prefixLen), std::span<const uint8_t>(data.data(), n));
    data = data.subspan(n);
  } while (!data.empty());
}

}  // namespace engine::protocol::shadowtls
