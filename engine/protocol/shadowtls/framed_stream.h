// The connection after a ShadowTLS v2 or v3 handshake: the bytes of both directions ride in TLS
// application data records, which nothing encrypts (the inner protocol does).
//   v2: the first record the client sends opens with 8 bytes of HMAC-SHA1(password) over every
//       byte the server sent during the handshake, which tells the server to switch to its data
//       server; the server's records carry bare bytes.
//   v3: each record opens with 4 bytes of a running HMAC (see v3_session.h); records the site
//       still sent after the handshake are dropped, and a record that fails its check ends the
//       connection with a bad_record_mac alert.
// An alert from the server ends the connection with an error saying the server did not take
// the client (a wrong password, or no ShadowTLS server of this version).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/protocol/shadowtls/records.h"
#include "engine/protocol/shadowtls/v3_session.h"

namespace engine::protocol::shadowtls {

class FramedStream final : public adapter::Stream {
 public:
  // v2: `firstMac` is the 8 bytes the first record opens with. `name` ("shadowtls[tag]") opens
  // the error texts.
  FramedStream(std::string name, adapter::StreamPtr inner, std::array<uint8_t, 8> firstMac);
  // v3.
  FramedStream(std::string name, adapter::StreamPtr inner, V3Session session);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::string name_;
  adapter::StreamPtr inner_;
  std::optional<std::array<uint8_t, 8>> firstMac_;  // v2, until the first record is sent
  std::optional<V3Session> v3_;
  RecordStream records_{*inner_};
  std::span<const uint8_t> pending_;  // bytes of the current record not handed out yet
  crypto::Bytes out_;
};

}  // namespace engine::protocol::shadowtls
