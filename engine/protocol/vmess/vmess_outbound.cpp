#include "engine/protocol/vmess/vmess_outbound.h"

#include <stdexcept>

#include "engine/protocol/packet_encoding.h"

namespace engine::protocol::vmess {

namespace {

Security securityByName(const std::string& name) {
  // "auto" picks AES-GCM: every x86-64 this runs on has AES instructions.
  if (name.empty() || name == "auto" || name == "aes-128-gcm") return Security::kAes128Gcm;
  if (name == "chacha20-poly1305") return Security::kChaCha20Poly1305;
  if (name == "none") return Security::kNone;
  throw std::invalid_argument("vmess security \"" + name + "\" is not supported by this engine");
}

// UDP over a VMess connection: every datagram goes to the connection's destination.
class VmessPacketConn final : public adapter::PacketConn {
 public:
  VmessPacketConn(std::unique_ptr<VmessStream> stream, adapter::Socksaddr destination)
      : stream_(std::move(stream)), destination_(std::move(destination)) {}
  boost::asio::any_io_executor executor() override { return stream_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override {
    std::size_t n = co_await stream_->readChunk(buf);
    if (n == 0) throw boost::system::system_error(boost::asio::error::eof);
    from = destination_;
    co_return n;
  }
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr&) override {
    co_await stream_->writeAll(buf);
  }
  void close() noexcept override { stream_->close(); }

 private:
  std::unique_ptr<VmessStream> stream_;
  adapter::Socksaddr destination_;
};

}  // namespace

VmessOutbound::VmessOutbound(std::string tag, VmessSettings settings, adapter::DialerPtr detour)
    : ServerOutbound(std::move(tag), "vmess", settings.server, settings.tls, settings.transport,
                     settings.network, std::move(detour)),
      settings_(std::move(settings)),
      uuid_(crypto::userIdBytes(settings_.uuid)),
      security_(securityByName(settings_.security)),
      packetEncoding_(packetEncodingByName(settings_.packetEncoding)) {
  if (uuid_.empty()) throw std::invalid_argument("vmess uuid is empty");
  if (settings_.alterId < 0) throw std::invalid_argument("vmess alter_id must not be negative");
}

adapter::Task<std::unique_ptr<VmessStream>> VmessOutbound::open(
    Command command, const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  auto inner = co_await dialServer(metadata);
  StreamOptions options;
  options.security = security_;
  options.legacyHeader = settings_.alterId > 0;
  options.globalPadding = settings_.globalPadding;
  options.authenticatedLength = settings_.authenticatedLength;
  options.name = "outbound/vmess[" + tag() + "]";
  auto stream = std::make_unique<VmessStream>(std::move(inner), uuid_, std::move(options));
  co_await stream->handshake(command, destination);
  co_return stream;
}

adapter::Task<adapter::StreamPtr> VmessOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                         const adapter::Metadata& metadata) {
  auto result = co_await open(Command::kTcp, destination, metadata);
  co_return result;
}

adapter::Task<adapter::PacketConnPtr> VmessOutbound::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  if (packetEncoding_ == PacketEncoding::kXudp) {
    auto stream = co_await open(Command::kMux, destination, metadata);
    co_return std::make_unique<XudpConn>(std::move(stream));
  }
  if (packetEncoding_ == PacketEncoding::kPacketAddr) {
    auto magic = packetAddrDestination();
    auto stream = co_await open(Command::kUdp, magic, metadata);
    co_return std::make_unique<PacketAddrConn>(
        std::make_unique<VmessPacketConn>(std::move(stream), magic));
  }
  auto stream = co_await open(Command::kUdp, destination, metadata);
  co_return std::make_unique<VmessPacketConn>(std::move(stream), destination);
}

}  // namespace engine::protocol::vmess
