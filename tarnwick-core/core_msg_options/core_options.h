// The override options record of a command-line profile: a record form of the core options with
// nested parts, stored whole inside a profile. Not the options document of the config package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::core_msg_options {

enum class DomainStrategy : int32_t {
  as_is = 0,
  prefer_ipv4 = 1,
  prefer_ipv6 = 2,
  ipv4_only = 3,
  ipv6_only = 4,
};

// The value's name, or its decimal digits for a number without a name.
std::string ToString(DomainStrategy v);

struct IntRange {
  int32_t from = 0;
  int32_t to = 0;
};

struct DNSOptions {
  std::string remote_dns_address;
  DomainStrategy remote_dns_domain_strategy = DomainStrategy::as_is;
  std::string direct_dns_address;
  DomainStrategy direct_dns_domain_strategy = DomainStrategy::as_is;
  bool independent_dns_cache = false;
  bool enable_fake_dns = false;
  bool enable_dns_routing = false;
};

struct InboundOptions {
  bool enable_tun = false;
  bool enable_tun_service = false;
  bool set_system_proxy = false;
  uint32_t mixed_port = 0;
  uint32_t tproxy_port = 0;
  uint32_t local_dns_port = 0;
  uint32_t mtu = 0;
  bool strict_route = false;
  std::string tun_stack;
};

struct URLTestOptions {
  std::string connection_test_url;
  int64_t url_test_interval = 0;
};

struct RouteOptions {
  bool resolve_destination = false;
  DomainStrategy ipv6_mode = DomainStrategy::as_is;
  bool bypass_lan = false;
  bool allow_connection_from_lan = false;
};

struct TLSTricks {
  bool enable_fragment = false;
  std::optional<IntRange> fragment_size;
  std::optional<IntRange> fragment_sleep;
  bool mixed_sni_case = false;
  bool enable_padding = false;
  std::optional<IntRange> padding_size;
};

struct MuxOptions {
  bool enable = false;
  bool padding = false;
  int32_t max_streams = 0;
  std::string protocol;
};

struct WarpAccount {
  std::string account_id;
  std::string access_token;
};

struct WarpWireguardConfig {
  std::string private_key;
  std::string local_address_ipv4;
  std::string local_address_ipv6;
  std::string peer_public_key;
  std::string client_id;
};

struct WarpOptions {
  std::string id;
  bool enable_warp = false;
  std::string mode;
  std::optional<WarpWireguardConfig> wireguard_config;
  std::string fake_packets;
  std::optional<IntRange> fake_packet_size;
  std::optional<IntRange> fake_packet_delay;
  std::string fake_packet_mode;
  std::string clean_ip;
  uint32_t clean_port = 0;
  std::optional<WarpAccount> account;
};

struct Rule {
  std::string rule_set_url;
  std::string domains;
  std::string ip;
  std::string port;
  std::string network;
  std::string protocol;
  std::string outbound;
};

struct CoreOptions {
  bool enable_full_config = false;
  std::string log_level;
  std::string log_file;
  bool enable_clash_api = false;
  uint32_t clash_api_port = 0;
  std::string web_secret;
  std::string region;
  bool block_ads = false;
  bool use_xray_core_when_possible = false;
  std::vector<Rule> rules;
  std::optional<WarpOptions> warp;
  std::optional<WarpOptions> warp2;
  std::optional<MuxOptions> mux;
  std::optional<TLSTricks> tls_tricks;
  std::optional<DNSOptions> dns_options;
  std::optional<InboundOptions> inbound_options;
  std::optional<URLTestOptions> url_test_options;
  std::optional<RouteOptions> route_options;
};

class TextFormat;

// Writes the set fields of `v` in the one-line text form (see text_format.h), in field order.
void WriteText(TextFormat& out, const CoreOptions& v);

// The stored form: a JSON object with every set field under its name; unset fields left out.
void to_json(nlohmann::json& j, const CoreOptions& v);
void from_json(const nlohmann::json& j, CoreOptions& v);

}  // namespace tarnwick::core_msg_options
