#include "app/singbox/model/singbox_config_option.h"

#include <cstdio>
#include <functional>

namespace app::singbox {
namespace {

using core::model::enumKey;
using core::model::enumName;
using core::model::enumText;
using OrderedJson = nlohmann::ordered_json;

constexpr char kMask[] = "***";

// A credential as logs may show it: whether it is set, never what it is.
std::string masked(const std::string& secret) { return secret.empty() ? "" : kMask; }

std::string boolText(bool b) { return b ? "true" : "false"; }

// A duration as "h:mm:ss.ffffff".
std::string durationText(std::chrono::microseconds d) {
  const bool negative = d.count() < 0;
  const auto us = negative ? -d.count() : d.count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%lld:%02lld:%02lld.%06lld", negative ? "-" : "",
                static_cast<long long>(us / 3600000000LL),
                static_cast<long long>(us / 60000000LL % 60),
                static_cast<long long>(us / 1000000LL % 60), static_cast<long long>(us % 1000000));
  return buffer;
}

// Builds "Name(a: 1, b: 2)".
class Fields {
 public:
  explicit Fields(std::string name) : text_(std::move(name) + "(") {}
  Fields& add(const char* name, const std::string& value) {
    text_ += (first_ ? "" : ", ") + std::string(name) + ": " + value;
    first_ = false;
    return *this;
  }
  std::string done() const { return text_ + ")"; }

 private:
  std::string text_;
  bool first_ = true;
};

// The WARP credentials of `document` replaced by their masked forms.
void maskWarp(OrderedJson& warp) {
  for (const char* key : {"wireguard-config", "license-key", "access-token"}) {
    auto it = warp.find(key);
    if (it != warp.end() && it->is_string()) *it = masked(it->get<std::string>());
  }
}

}  // namespace

OrderedJson SingboxMuxOption::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["enable"] = enable;
  j["padding"] = padding;
  j["max-streams"] = maxStreams;
  j["protocol"] = enumKey(protocol);
  return j;
}

std::string SingboxMuxOption::toString() const {
  return Fields("SingboxMuxOption")
      .add("enable", boolText(enable))
      .add("padding", boolText(padding))
      .add("maxStreams", std::to_string(maxStreams))
      .add("protocol", enumText(protocol))
      .done();
}

OrderedJson SingboxTlsTricks::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["enable-fragment"] = enableFragment;
  j["fragment-size"] = fragmentSize.format();
  j["fragment-sleep"] = fragmentSleep.format();
  j["mixed-sni-case"] = mixedSniCase;
  j["enable-padding"] = enablePadding;
  j["padding-size"] = paddingSize.format();
  return j;
}

std::string SingboxTlsTricks::toString() const {
  return Fields("SingboxTlsTricks")
      .add("enableFragment", boolText(enableFragment))
      .add("fragmentSize", fragmentSize.toString())
      .add("fragmentSleep", fragmentSleep.toString())
      .add("mixedSniCase", boolText(mixedSniCase))
      .add("enablePadding", boolText(enablePadding))
      .add("paddingSize", paddingSize.toString())
      .done();
}

OrderedJson SingboxWarpOption::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["enable"] = enable;
  j["mode"] = enumKey(mode);
  j["wireguard-config"] = wireguardConfig;
  j["license-key"] = licenseKey;
  j["account-id"] = accountId;
  j["access-token"] = accessToken;
  j["clean-ip"] = cleanIp;
  j["clean-port"] = cleanPort;
  j["noise"] = noise.format();
  j["noise-size"] = noiseSize.format();
  j["noise-delay"] = noiseDelay.format();
  j["noise-mode"] = noiseMode;
  return j;
}

std::string SingboxWarpOption::toString() const {
  return Fields("SingboxWarpOption")
      .add("enable", boolText(enable))
      .add("mode", enumText(mode))
      .add("wireguardConfig", masked(wireguardConfig))
      .add("licenseKey", masked(licenseKey))
      .add("accountId", accountId)
      .add("accessToken", masked(accessToken))
      .add("cleanIp", cleanIp)
      .add("cleanPort", std::to_string(cleanPort))
      .add("noise", noise.toString())
      .add("noiseSize", noiseSize.toString())
      .add("noiseDelay", noiseDelay.toString())
      .add("noiseMode", noiseMode)
      .done();
}

OrderedJson SingboxConfigOption::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["region"] = region;
  j["block-ads"] = blockAds;
  j["use-xray-core-when-possible"] = useXrayCoreWhenPossible;
  j["execute-config-as-is"] = executeConfigAsIs;
  j["log-level"] = enumName(logLevel);
  j["resolve-destination"] = resolveDestination;
  j["ipv6-mode"] = enumKey(ipv6Mode);
  j["remote-dns-address"] = remoteDnsAddress;
  j["remote-dns-domain-strategy"] = enumKey(remoteDnsDomainStrategy);
  j["direct-dns-address"] = directDnsAddress;
  j["direct-dns-domain-strategy"] = enumKey(directDnsDomainStrategy);
  j["mixed-port"] = mixedPort;
  j["tproxy-port"] = tproxyPort;
  j["local-dns-port"] = localDnsPort;
  j["tun-implementation"] = enumName(tunImplementation);
  j["mtu"] = mtu;
  j["strict-route"] = strictRoute;
  j["connection-test-url"] = connectionTestUrl;
  j["url-test-interval"] =
      std::chrono::duration_cast<std::chrono::seconds>(urlTestInterval).count();
  j["enable-clash-api"] = enableClashApi;
  j["clash-api-port"] = clashApiPort;
  j["enable-tun"] = enableTun;
  j["enable-tun-service"] = enableTunService;
  j["set-system-proxy"] = setSystemProxy;
  j["bypass-lan"] = bypassLan;
  j["allow-connection-from-lan"] = allowConnectionFromLan;
  j["enable-fake-dns"] = enableFakeDns;
  j["enable-dns-routing"] = enableDnsRouting;
  j["independent-dns-cache"] = independentDnsCache;
  j["rules"] = OrderedJson::array();
  for (const auto& rule : rules) j["rules"].push_back(rule);
  j["mux"] = mux.toJson();
  j["tls-tricks"] = tlsTricks.toJson();
  j["warp"] = warp.toJson();
  j["warp2"] = warp2.toJson();
  return j;
}

std::string SingboxConfigOption::format() const {
  OrderedJson j = toJson();
  maskWarp(j["warp"]);
  maskWarp(j["warp2"]);
  return j.dump(2);
}

std::string SingboxConfigOption::toString() const {
  std::string ruleText = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) ruleText += (i ? ", " : "") + rules[i].dump();
  ruleText += "]";
  return Fields("SingboxConfigOption")
      .add("region", region)
      .add("blockAds", boolText(blockAds))
      .add("useXrayCoreWhenPossible", boolText(useXrayCoreWhenPossible))
      .add("executeConfigAsIs", boolText(executeConfigAsIs))
      .add("logLevel", enumText(logLevel))
      .add("resolveDestination", boolText(resolveDestination))
      .add("ipv6Mode", enumText(ipv6Mode))
      .add("remoteDnsAddress", remoteDnsAddress)
      .add("remoteDnsDomainStrategy", enumText(remoteDnsDomainStrategy))
      .add("directDnsAddress", directDnsAddress)
      .add("directDnsDomainStrategy", enumText(directDnsDomainStrategy))
      .add("mixedPort", std::to_string(mixedPort))
      .add("tproxyPort", std::to_string(tproxyPort))
      .add("localDnsPort", std::to_string(localDnsPort))
      .add("tunImplementation", enumText(tunImplementation))
      .add("mtu", std::to_string(mtu))
      .add("strictRoute", boolText(strictRoute))
      .add("connectionTestUrl", connectionTestUrl)
      .add("urlTestInterval", durationText(urlTestInterval))
      .add("enableClashApi", boolText(enableClashApi))
      .add("clashApiPort", std::to_string(clashApiPort))
      .add("enableTun", boolText(enableTun))
      .add("enableTunService", boolText(enableTunService))
      .add("setSystemProxy", boolText(setSystemProxy))
      .add("bypassLan", boolText(bypassLan))
      .add("allowConnectionFromLan", boolText(allowConnectionFromLan))
      .add("enableFakeDns", boolText(enableFakeDns))
      .add("enableDnsRouting", boolText(enableDnsRouting))
      .add("independentDnsCache", boolText(independentDnsCache))
      .add("rules", ruleText)
      .add("mux", mux.toString())
      .add("tlsTricks", tlsTricks.toString())
      .add("warp", warp.toString())
      .add("warp2", warp2.toString())
      .done();
}

std::size_t SingboxConfigOptionHash::operator()(const SingboxConfigOption& option) const {
  // Every field reaches the JSON form except the fraction of the interval, which is mixed in.
  std::size_t h = std::hash<std::string>{}(option.toJson().dump());
  return h ^ (std::hash<long long>{}(option.urlTestInterval.count()) + 0x9e3779b97f4a7c15ULL +
              (h << 6) + (h >> 2));
}

}  // namespace app::singbox
