// The trojan outbound. A connection opens with hex(SHA-224(password)), CRLF, a command (1 TCP,
// 3 UDP), the destination in SOCKS form and CRLF; TCP then carries raw bytes, UDP carries
// packets framed as destination, u16 length, CRLF, payload. Normally inside TLS.
#pragma once

#include "engine/wire/stream_reader.h"
#include "engine/protocol/server_outbound.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol::trojan {

struct TrojanSettings {
  adapter::Socksaddr server;
  std::string password;
  transport::TlsSettings tls;
  transport::TransportSettings transport;
  std::string network;  // "", "tcp" or "udp"
};

class TrojanOutbound final : public ServerOutbound {
 public:
  // Throws std::invalid_argument naming what cannot run (empty password, an unsupported layer).
  TrojanOutbound(std::string tag, TrojanSettings settings, adapter::DialerPtr detour);

  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

 private:
  adapter::Task<adapter::StreamPtr> open(uint8_t command, const adapter::Socksaddr& destination,
                                         const adapter::Metadata& metadata);
  TrojanSettings settings_;
  std::string passwordHex_;
};

// Trojan UDP framing over an opened stream.
class TrojanPacketConn final : public adapter::PacketConn {
 public:
  explicit TrojanPacketConn(adapter::StreamPtr stream);
  boost::asio::any_io_executor executor() override { return stream_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override { stream_->close(); }

 private:
  adapter::StreamPtr stream_;
  adapter::StreamReader reader_{*stream_, 64 * 1024};
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::protocol::trojan
