// The core options document: what the app hands to the core as JSON (and the command line reads
// from a file), laid over a base record, either `DefaultCoreOptions` or an all-empty record.
// A record has no lock: whoever holds the current options serialises replacement and readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-core/config/domain_strategy.h"
#include "tarnwick-core/hcommon/error.h"
#include "tarnwick-core/config/route_rule.h"

namespace tarnwick::config {

// A whole number of seconds, written and read as a plain JSON integer.
using DurationInSeconds = std::chrono::duration<std::int64_t>;

struct WarpWireguardConfig {
  std::string PrivateKey;        // "private-key"
  std::string LocalAddressIPv4;  // "local-address-ipv4"
  std::string LocalAddressIPv6;  // "local-address-ipv6"
  std::string PeerPublicKey;     // "peer-public-key"
  std::string ClientID;          // "client-id", base64 of the client identifier
  bool operator==(const WarpWireguardConfig&) const = default;
};

struct WarpAccount {
  std::string AccountID;    // "account-id"
  std::string AccessToken;  // "access-token"
  bool operator==(const WarpAccount&) const = default;
};

struct WarpOptions {
  std::string Id;                       // "id"
  bool EnableWarp = false;              // "enable"
  std::string Mode;                     // "mode": "proxy_over_warp" or "warp_over_proxy"
  std::string WireguardConfigStr;       // "wireguard-config": JSON text of the record below
  WarpWireguardConfig WireguardConfig;  // "wireguardConfig"
  std::string FakePackets;              // "noise"
  std::string FakePacketSize;           // "noise-size"
  std::string FakePacketDelay;          // "noise-delay"
  std::string FakePacketMode;           // "noise-mode"
  std::string CleanIP;                  // "clean-ip"
  std::uint16_t CleanPort = 0;          // "clean-port"
  WarpAccount Account;                  // "Account"
  bool operator==(const WarpOptions&) const = default;
};

struct MuxOptions {
  bool Enable = false;          // "enable"
  bool Padding = false;         // "padding"
  std::int64_t MaxStreams = 0;  // "max-streams"
  std::string Protocol;         // "protocol"
  bool operator==(const MuxOptions&) const = default;
};

struct TLSTricks {
  bool EnableFragment = false;  // "enable-fragment"
  std::string FragmentSize;     // "fragment-size"
  std::string FragmentSleep;    // "fragment-sleep"
  bool MixedSNICase = false;    // "mixed-sni-case"
  bool EnablePadding = false;   // "enable-padding"
  std::string PaddingSize;      // "padding-size"
  bool operator==(const TLSTricks&) const = default;
};

// The four embedded records have no key of their own: their keys sit at the top level.
struct DNSOptions {
  std::string RemoteDnsAddress;                                   // "remote-dns-address"
  DomainStrategy RemoteDnsDomainStrategy = DomainStrategy::AsIs;  // "remote-dns-domain-strategy"
  std::string DirectDnsAddress;                                   // "direct-dns-address"
  DomainStrategy DirectDnsDomainStrategy = DomainStrategy::AsIs;  // "direct-dns-domain-strategy"
  bool IndependentDNSCache = false;                               // "independent-dns-cache"
  bool EnableFakeDNS = false;                                     // "enable-fake-dns"
  bool EnableDNSRouting = false;                                  // "enable-dns-routing"
  bool operator==(const DNSOptions&) const = default;
};

struct InboundOptions {
  bool EnableTun = false;          // "enable-tun"
  bool EnableTunService = false;   // "enable-tun-service"
  bool SetSystemProxy = false;     // "set-system-proxy"
  std::uint16_t MixedPort = 0;     // "mixed-port"
  std::uint16_t TProxyPort = 0;    // "tproxy-port"
  std::uint16_t LocalDnsPort = 0;  // "local-dns-port"
  std::uint32_t MTU = 0;           // "mtu"
  bool StrictRoute = false;        // "strict-route"
  std::string TUNStack;            // "tun-implementation"
  bool operator==(const InboundOptions&) const = default;
};

struct URLTestOptions {
  std::string ConnectionTestUrl;        // "connection-test-url"
  DurationInSeconds URLTestInterval{};  // "url-test-interval"
  bool operator==(const URLTestOptions&) const = default;
};

struct RouteOptions {
  bool ResolveDestination = false;                 // "resolve-destination"
  DomainStrategy IPv6Mode = DomainStrategy::AsIs;  // "ipv6-mode"
  bool BypassLAN = false;                          // "bypass-lan"
  bool AllowConnectionFromLAN = false;             // "allow-connection-from-lan"
  bool BlockQuic = false;                          // "block-quic"
  bool operator==(const RouteOptions&) const = default;
};

// Default-constructed, every field is empty, false or zero: the base the command line's option
// files are read over. `DefaultCoreOptions` gives the defaults the service reads documents over.
struct CoreOptions : DNSOptions, InboundOptions, URLTestOptions, RouteOptions {
  bool EnableFullConfig = false;         // "enable-full-config"
  bool ExecuteConfigAsIs = false;        // "execute-config-as-is"
  std::string LogLevel;                  // "log-level"
  std::string LogFile;                   // "log-file"
  bool EnableClashApi = false;           // "enable-clash-api"
  std::uint16_t ClashApiPort = 0;        // "clash-api-port"
  std::string ClashApiSecret;            // "web-secret"
  std::string Region;                    // "region"
  bool BlockAds = false;                 // "block-ads"
  bool UseXrayCoreWhenPossible = false;  // "use-xray-core-when-possible"
  std::vector<Rule> Rules;               // "rules"
  WarpOptions Warp;                      // "warp"
  WarpOptions Warp2;                     // "warp2"
  MuxOptions Mux;                        // "mux"
  config::TLSTricks TLSTricks;           // "tls-tricks"
  bool EnableNTP = false;                // "enable-ntp"
  bool operator==(const CoreOptions&) const = default;
};

// A new record holding every default of the document.
CoreOptions DefaultCoreOptions();

// Lays the JSON object `document` over `options`: a present key replaces its field, a JSON null
// leaves it alone (except "url-test-interval" to 0, a domain strategy to as is, "rules" to an
// empty list), nested objects are read key by key, unknown keys are ignored, and a key matches its
// field exactly or else without regard to case. Every key is decoded; the first error is returned
// and `options` keeps what was decoded.
hcommon::Status ReadCoreOptions(std::string_view document, CoreOptions& options);

}  // namespace tarnwick::config
