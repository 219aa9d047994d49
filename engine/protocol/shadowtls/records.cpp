#include "engine/protocol/shadowtls/records.h"

#include "engine/transport/tls13/record_layer.h"

namespace engine::protocol::shadowtls {

adapter::Task<std::optional<std::span<uint8_t>>> RecordStream::next() {
  reader_.consume(last_);
  last_ = 0;
  if (!co_await reader_.fill(kHeader, true)) co_return std::nullopt;
  auto len = transport::tls13::RecordReader::wholeRecord(
      std::span<const uint8_t>(reader_.data(), reader_.available()));
  const std::size_t body = len ? *len : std::size_t(reader_.data()[3]) << 8 | reader_.data()[4];
  co_await reader_.fill(kHeader + body);
  last_ = kHeader + body;
  co_return std::span<uint8_t>(reader_.data(), last_);
}

std::string RecordStream::takeBuffered() {
  reader_.consume(last_);
  last_ = 0;
  return reader_.takeBuffered();
}

}  // namespace engine::protocol::shadowtls
