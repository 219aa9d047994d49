#include "engine/protocol/vless/vless_outbound.h"

#include <cstring>
#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"
#include "engine/protocol/vless/vision.h"

namespace engine::protocol::vless {

namespace {

constexpr uint8_t kTcp = 1, kUdp = 2, kMux = 3;

class VlessPacketConn final : public adapter::PacketConn {
 public:
  VlessPacketConn(std::unique_ptr<VlessStream> stream, adapter::Socksaddr destination)
      : stream_(std::move(stream)), destination_(std::move(destination)) {}
  boost::asio::any_io_executor executor() override { return stream_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override {
    bool opened = co_await stream_->readResponseHeader();
    if (!opened) {
      throw boost::system::system_error(boost::asio::error::eof);
    }
    auto& r = stream_->reader();
    bool more = co_await r.fill(2, true);
    if (!more) {
      throw boost::system::system_error(boost::asio::error::eof);
    }
    std::size_t len = std::size_t(r.data()[0]) << 8 | r.data()[1];
    r.consume(2);
    co_await r.fill(len);
    std::size_t n = std::min(len, buf.size());
    std::memcpy(buf.data(), r.data(), n);
    r.consume(len);
    from = destination_;
    co_return n;
  }
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr&) override {
    if (buf.size() > 0xFFFF) throw std::invalid_argument("vless: datagram too large");
    wbuf_.clear();
    wbuf_.push_back(uint8_t(buf.size() >> 8));
    wbuf_.push_back(uint8_t(buf.size()));
    const auto* p = static_cast<const uint8_t*>(buf.data());
    wbuf_.insert(wbuf_.end(), p, p + buf.size());
    co_await stream_->writeAll(boost::asio::buffer(wbuf_));
  }
  void close() noexcept override { stream_->close(); }

 private:
  std::unique_ptr<VlessStream> stream_;
  adapter::Socksaddr destination_;
  std::vector<uint8_t> wbuf_;
};

}  // namespace

// Reads version and add-ons once; false when the server ended the stream before them.
adapter::Task<bool> VlessStream::readResponseHeader() {
  if (headerRead_) co_return true;
  bool any = co_await reader_.fill(2, true);
  if (!any) co_return false;
  if (reader_.data()[0] != 0) throw std::runtime_error("vless: unknown response version");
  std::size_t addons = reader_.data()[1];
  co_await reader_.fill(2 + addons);
  reader_.consume(2 + addons);
  headerRead_ = true;
  co_return true;
}

adapter::Task<std::size_t> VlessStream::readSome(boost::asio::mutable_buffer buf) {
  bool open = co_await readResponseHeader();
  if (!open) co_return 0;
  if (reader_.available() > 0) {
    std::size_t n = reader_.take(buf);
    co_return n;
  }
  std::size_t n = co_await inner_->readSome(buf);
  co_return n;
}

VlessOutbound::VlessOutbound(std::string tag, VlessSettings settings, adapter::DialerPtr detour)
    : ServerOutbound(std::move(tag), "vless", settings.server, settings.tls, settings.transport,
                     settings.network, std::move(detour)),
      settings_(std::move(settings)),
      uuid_(crypto::userIdBytes(settings_.uuid)),
      packetEncoding_(packetEncodingByName(settings_.packetEncoding)) {
  if (uuid_.empty()) throw std::invalid_argument("vless uuid is empty");
  const std::string& flow = settings_.flow;
  if (flow == "xtls-rprx-vision" || flow == "xtls-rprx-vision-udp443") {
    vision_ = true;
    udp443_ = flow != "xtls-rprx-vision";
    if (!settings_.tls.enabled) {
      throw std::invalid_argument("vless flow \"" + flow + "\" needs tls (or reality)");
    }
    if (!settings_.transport.type.empty()) {
      throw std::invalid_argument("vless flow \"" + flow +
                                  "\" runs over TCP only, not transport \"" +
                                  settings_.transport.type + "\"");
    }
  } else if (!flow.empty()) {
    throw std::invalid_argument("vless flow \"" + flow + "\" is not supported by this engine");
  }
}

adapter::Task<adapter::StreamPtr> VlessOutbound::open(uint8_t command,
                                                      const adapter::Socksaddr& destination,
                                                      const adapter::Metadata& metadata) {
  // Plain UDP goes without the flow; XUDP carries it, in its frames, as TCP does.
  const bool framed = vision_ && command != kUdp;
  auto inner = co_await dialServer(metadata);
  auto* handoff = dynamic_cast<transport::RawHandoff*>(inner.get());
  std::vector<uint8_t> header;
  header.reserve(22 + 256);
  header.push_back(0);
  header.insert(header.end(), uuid_.begin(), uuid_.end());
  if (framed) {
    auto addons = vision::requestAddons();
    header.push_back(uint8_t(addons.size()));
    header.insert(header.end(), addons.begin(), addons.end());
  } else {
    header.push_back(0);  // no add-ons
  }
  header.push_back(command);
  if (command != kMux) adapter::appendPortAddr(header, destination);
  co_await inner->writeAll(boost::asio::buffer(header));
  auto vless = std::make_unique<VlessStream>(std::move(inner));
  if (!framed) co_return vless;
  co_return std::make_unique<VisionStream>(std::move(vless), handoff, uuid_,
                                           type() + "[" + tag() + "]");
}

adapter::Task<adapter::StreamPtr> VlessOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                         const adapter::Metadata& metadata) {
  auto result = co_await open(kTcp, destination, metadata);
  co_return result;
}

adapter::Task<adapter::PacketConnPtr> VlessOutbound::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  if (vision_ && !udp443_ && destination.port == 443) {
    throw std::runtime_error(type() + "[" + tag() + "]: flow \"" + settings_.flow +
                             "\" refuses UDP to port 443 (QUIC, so the client falls back to TCP); "
                             "flow \"xtls-rprx-vision-udp443\" lets it through");
  }
  if (packetEncoding_ == PacketEncoding::kXudp) {
    auto stream = co_await open(kMux, destination, metadata);
    co_return std::make_unique<XudpConn>(std::move(stream));
  }
  if (packetEncoding_ == PacketEncoding::kPacketAddr) {
    auto magic = packetAddrDestination();
    auto stream = co_await open(kUdp, magic, metadata);
    std::unique_ptr<VlessStream> vs(static_cast<VlessStream*>(stream.release()));
    co_return std::make_unique<PacketAddrConn>(
        std::make_unique<VlessPacketConn>(std::move(vs), magic));
  }
  auto stream = co_await open(kUdp, destination, metadata);
  std::unique_ptr<VlessStream> vs(static_cast<VlessStream*>(stream.release()));
  co_return std::make_unique<VlessPacketConn>(std::move(vs), destination);
}

}  // namespace engine::protocol::vless
