// The stream a ShadowTLS client puts under its TLS client while the handshake runs: writes go to
// the server connection unchanged, reads come from it one whole record per read, each shown to
// the version's `Watch` first, which may shorten and rewrite its body (v3 takes its marks off).
// It borrows the connection and the record reader; both outlive it and carry on after the
// handshake with what it left unread.
#pragma once

#include <functional>

#include "engine/adapter/stream.h"
#include "engine/crypto/bytes.h"
#include "engine/protocol/shadowtls/records.h"

namespace engine::protocol::shadowtls {

class HandshakeTap final : public adapter::Stream {
 public:
  // Sees each record as read (`record` is header and body); returns the body to hand up, a
  // prefix of the record's bytes after the header or a rewrite in place of them.
  using Watch = std::function<std::span<uint8_t>(std::span<uint8_t> record)>;

  HandshakeTap(adapter::Stream& raw, RecordStream& records, Watch watch)
      : raw_(raw), records_(records), watch_(std::move(watch)) {}

  boost::asio::any_io_executor executor() override { return raw_.executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return raw_.writeAll(buf);
  }
  adapter::Task<void> shutdownWrite() override { return raw_.shutdownWrite(); }
  void close() noexcept override { raw_.close(); }

  // What of the record handed up last the TLS client has not read.
  std::span<const uint8_t> unread() const { return std::span<const uint8_t>(out_).subspan(outAt_); }

 private:
  adapter::Stream& raw_;
  RecordStream& records_;
  Watch watch_;
  crypto::Bytes out_;  // the record being handed up
  std::size_t outAt_ = 0;
};

}  // namespace engine::protocol::shadowtls
