// The VLESS outbound: a request of version 0, the user id, the add-ons (the flow, see vision.h),
// a command (1 TCP, 2 UDP) and the port-first destination; the response opens with version and
// add-ons; both directions then carry raw bytes (TCP) or u16-length-prefixed datagrams (UDP), or
// with a packet encoding datagrams to many destinations (command 3, without destination, for XUDP).
// Encryption comes from the layer stack (TLS), never from VLESS itself.
#pragma once

#include "engine/wire/stream_reader.h"
#include "engine/crypto/bytes.h"
#include "engine/protocol/packet_encoding.h"
#include "engine/protocol/server_outbound.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol::vless {

struct VlessSettings {
  adapter::Socksaddr server;
  std::string uuid;
  // "", "xtls-rprx-vision" (TCP and XUDP in its frames; plain UDP to port 443, QUIC, is
  // refused so browsers fall back to TCP) or "xtls-rprx-vision-udp443" (the same, but UDP to
  // port 443 goes). The flow needs TLS or REALITY and no transport.
  std::string flow;
  std::string packetEncoding;  // "", "packetaddr" or "xudp" (packet_encoding.h)
  transport::TlsSettings tls;
  transport::TransportSettings transport;
  std::string network;
};

class VlessOutbound final : public ServerOutbound {
 public:
  // Throws std::invalid_argument naming what cannot run.
  VlessOutbound(std::string tag, VlessSettings settings, adapter::DialerPtr detour);

  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

 private:
  adapter::Task<adapter::StreamPtr> open(uint8_t command, const adapter::Socksaddr& destination,
                                         const adapter::Metadata& metadata);
  VlessSettings settings_;
  crypto::Bytes uuid_;
  bool vision_ = false, udp443_ = true;
  PacketEncoding packetEncoding_;
};

// Strips the response header (version, add-ons) in front of the server's bytes.
class VlessStream final : public adapter::Stream {
 public:
  explicit VlessStream(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return inner_->writeAll(buf);
  }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }
  adapter::StreamReader& reader() { return reader_; }
  adapter::Task<bool> readResponseHeader();

 private:
  adapter::StreamPtr inner_;
  adapter::StreamReader reader_{*inner_, 64 * 1024};
  bool headerRead_ = false;
};

}  // namespace engine::protocol::vless
