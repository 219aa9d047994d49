// The client side of TLS obfuscation ("obfs-local" with "obfs=tls"): the connection dresses as a
// TLS 1.2 session resumed from a ticket. The first write rides as the session ticket of a
// ClientHello naming the configured host, every later one in application data records. The
// server answers with a ServerHello and a change_cipher_spec, then sends its bytes in records:
// the first in the handshake record that stands for its Finished, the rest as application
// data. Nothing is encrypted: the records only frame the bytes.
#pragma once

#include <string>

#include "engine/adapter/stream.h"
#include "engine/crypto/bytes.h"
#include "engine/transport/tls13/record_layer.h"

namespace engine::protocol::shadowsocks {

class ObfsTlsStream final : public adapter::Stream {
 public:
  // `host` is the server_name the ClientHello carries.
  ObfsTlsStream(adapter::StreamPtr inner, std::string host);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

  // The ClientHello record carrying `ticket` (at most kMaxTicket bytes) for `host`.
  static crypto::Bytes clientHello(std::span<const uint8_t> ticket, const std::string& host);
  // The server reads the hello into a 16 KiB buffer.
  static constexpr std::size_t kMaxTicket = 15 * 1024;

 private:
  adapter::StreamPtr inner_;
  std::string host_;
  bool helloSent_ = false;
  bool serverHandshakeRead_ = false;  // the server's change_cipher_spec has come
  transport::tls13::RecordReader records_{*inner_};
  std::span<const uint8_t> pending_;  // the current record's bytes not handed out yet
  crypto::Bytes out_;
};

}  // namespace engine::protocol::shadowsocks
