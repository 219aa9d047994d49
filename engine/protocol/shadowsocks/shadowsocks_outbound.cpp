#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"

#include <stdexcept>

#include "engine/protocol/shadowsocks/shadowsocks_packet_conn.h"
#include "engine/protocol/udp_over_tcp.h"

namespace engine::protocol::shadowsocks {

ShadowsocksOutbound::ShadowsocksOutbound(std::string tag, ShadowsocksSettings settings,
                                         adapter::DialerPtr detour, UnixClock clock)
    : tag_(std::move(tag)),
      settings_(std::move(settings)),
      method_(methodByName(settings_.method)),
      key_(masterKey(method_, settings_.password)),
      detour_(std::move(detour)),
      clock_(std::move(clock)) {
  if (!settings_.plugin.empty()) {
    plugin_ = makePlugin(settings_.plugin, settings_.pluginOpts);
  } else if (!settings_.pluginOpts.empty()) {
    throw std::invalid_argument("shadowsocks plugin_opts without a plugin");
  }
  if (settings_.udpOverTcp && settings_.udpOverTcpVersion != 1 &&
      settings_.udpOverTcpVersion != 2) {
    throw std::invalid_argument("shadowsocks udp_over_tcp version " +
                                std::to_string(settings_.udpOverTcpVersion) +
                                " is not supported by this engine");
  }
  if (!detour_) throw std::invalid_argument("shadowsocks outbound needs a dialer");
}

adapter::Task<adapter::StreamPtr> ShadowsocksOutbound::dialTcp(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  auto inner = co_await detour_->dialTcp(settings_.server, metadata);
  if (plugin_) inner = co_await plugin_->wrap(std::move(inner), settings_.server);
  auto stream = std::make_unique<ShadowsocksStream>(std::move(inner), method_, key_, clock_,
                                                    "outbound/shadowsocks[" + tag_ + "]", logger_);
  co_await stream->handshake(destination);
  co_return stream;
}

adapter::Task<adapter::PacketConnPtr> ShadowsocksOutbound::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  if (settings_.udpOverTcp) {
    const int version = settings_.udpOverTcpVersion;
    auto stream = co_await dialTcp(uot::magicDestination(version), metadata);
    auto conn = std::make_unique<uot::PacketConn>(std::move(stream), destination, version);
    co_await conn->start();
    co_return conn;
  }
  auto inner = co_await detour_->listenPacket(settings_.server, metadata);
  co_return std::make_unique<ShadowsocksPacketConn>(std::move(inner), settings_.server, method_,
                                                    key_, clock_);
}

}  // namespace engine::protocol::shadowsocks
