#include "engine/protocol/hysteria/hysteria_kind.h"

#include <charconv>
#include <limits>

#include "base/base64.h"
#include "base/text.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/hysteria/hysteria_outbound.h"
#include "engine/protocol/server_outbound.h"

namespace engine::protocol::hysteria {

namespace {

constexpr uint64_t kBytesPerMbps = 125'000;

// The rate of one direction from its text and Mbps members; both may be set when they agree.
uint64_t rateOf(const std::string& text, int64_t mbps, const char* textKey, const char* mbpsKey) {
  if (mbps < 0) throw std::invalid_argument(std::string(mbpsKey) + " cannot be negative");
  if (uint64_t(mbps) > std::numeric_limits<uint64_t>::max() / kBytesPerMbps) {
    throw std::invalid_argument(std::string(mbpsKey) + " is too large");
  }
  const uint64_t fromMbps = uint64_t(mbps) * kBytesPerMbps;
  if (text.empty()) {
    if (fromMbps == 0) {
      throw std::invalid_argument(std::string(textKey) + " or " + mbpsKey + " is required");
    }
    return fromMbps;
  }
  auto parsed = parseRate(text);
  if (!parsed) {
    throw std::invalid_argument(std::string(textKey) + " \"" + text +
                                "\" is not a rate such as \"100 Mbps\"");
  }
  if (fromMbps != 0 && fromMbps != *parsed) {
    throw std::invalid_argument(std::string(textKey) + " and " + mbpsKey + " disagree");
  }
  return *parsed;
}

}  // namespace

std::optional<uint64_t> parseRate(std::string_view text) {
  text = base::trimStart(text, " ");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || n == 0) return std::nullopt;
  std::string_view unit(end, std::size_t(text.data() + text.size() - end));
  unit = base::trim(unit, " ");
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"K", 1'000}, {"M", 1'000'000}, {"G", 1'000'000'000}, {"T", 1'000'000'000'000}};
  uint64_t scale = 1;
  for (auto [prefix, value] : kUnits) {
    if (unit.size() == 4 && unit.starts_with(prefix)) {
      scale = value;
      unit.remove_prefix(1);
      break;
    }
  }
  bool bits = false;
  if (unit == "bps") {
    bits = true;
  } else if (unit != "Bps") {
    return std::nullopt;
  }
  if (n > std::numeric_limits<uint64_t>::max() / scale) return std::nullopt;
  const uint64_t perSecond = n * scale;
  if (bits && perSecond < 8) return std::nullopt;
  return bits ? perSecond / 8 : perSecond;
}

std::set<std::string, std::less<>> usedKeys() {
  std::set<std::string, std::less<>> keys(dialerKeys().begin(), dialerKeys().end());
  keys.insert({"server", "server_port", "server_ports", "hop_interval", "network", "up", "up_mbps",
               "down", "down_mbps", "obfs", "auth", "auth_str", "recv_window_conn", "recv_window",
               "disable_mtu_discovery", "tls"});
  return keys;
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::HysteriaOutboundOptions;
  return buildServerOutbound<Options>(
      entry, ctx,
      [&](const Options& o, ServerEntry shared) -> std::shared_ptr<adapter::Outbound> {
        HysteriaSettings s;
        s.server = std::move(shared.server);
        s.hopping = transport::portHoppingFrom(o.serverPorts, o.hopInterval, ctx.clock);
        s.network = std::move(shared.network);
        s.rates.send = rateOf(o.up, o.upMbps, "up", "up_mbps");
        s.rates.receive = rateOf(o.down, o.downMbps, "down", "down_mbps");
        if (!o.auth.empty() && !o.authStr.empty()) {
          throw std::invalid_argument("auth and auth_str are both set");
        }
        if (!o.auth.empty()) {
          try {
            s.auth = base::base64Decode(o.auth);
          } catch (const std::invalid_argument&) {
            throw std::invalid_argument("auth is not base64");
          }
        } else {
          s.auth.assign(o.authStr.begin(), o.authStr.end());
        }
        if (s.auth.size() > 0xffff) throw std::invalid_argument("auth is longer than 65535 bytes");
        s.obfs = o.obfs;
        // QUIC limits flow-control offsets to 2^62; windows past a few GiB are mistakes.
        constexpr uint64_t kMaxWindow = uint64_t(1) << 32;
        if (o.recvWindowConn > kMaxWindow || o.recvWindow > kMaxWindow) {
          throw std::invalid_argument("recv_window_conn and recv_window are at most 4294967296");
        }
        s.streamWindow = o.recvWindowConn;
        s.connectionWindow = o.recvWindow;
        s.pathMtuDiscovery = !o.disableMtuDiscovery;
        s.tls = transport::tlsSettingsFrom(o.tls);
        s.tls.clock = ctx.clock;
        s.clock = ctx.clock;
        if (ctx.logger) {
          ctx.logger->warn(entry.type + "[" + entry.tag +
                           "]: the up rate is not applied: this engine sends with BBR congestion "
                           "control, not at a fixed rate");
        }
        return std::make_shared<HysteriaOutbound>(std::move(shared.tag), std::move(s),
                                                  std::move(shared.dialer),
                                                  resolverFor(o.dialer, ctx), ctx.logger);
      },
      443);
}

}  // namespace engine::protocol::hysteria
