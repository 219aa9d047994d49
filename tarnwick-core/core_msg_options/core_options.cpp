#include "tarnwick-core/core_msg_options/core_options.h"

#include <array>
#include <string_view>

#include "tarnwick-core/core_msg_options/text_format.h"

namespace tarnwick::core_msg_options {
namespace {

using Json = nlohmann::json;

template <class R>
Json encode(const R& r);
template <class R>
R decode(const Json& j);
template <class R, class F>
void fields(R& r, F&& f);

// Each record is stored as an object of its set fields; a reader takes a missing key as zero.
// The helpers keep the writing and the reading of every field on one line.
struct Writer {
  Json& out;
  template <class T>
  void operator()(const char* key, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.empty()) out[key] = v;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v) out[key] = true;
    } else if constexpr (std::is_enum_v<T>) {
      if (v != T{}) out[key] = static_cast<int32_t>(v);
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (v != 0) out[key] = v;
    } else {
      write(key, v);
    }
  }
  template <class R>
  void write(const char* key, const std::optional<R>& v) {
    if (v) out[key] = encode(*v);
  }
  template <class R>
  void write(const char* key, const std::vector<R>& v) {
    if (v.empty()) return;
    Json list = Json::array();
    for (const auto& item : v) list.push_back(encode(item));
    out[key] = std::move(list);
  }
};

struct Reader {
  const Json& in;
  template <class T>
  void operator()(const char* key, T& v) {
    if (!in.contains(key)) return;
    const Json& j = in.at(key);
    if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(j.get<int32_t>());
    } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      v = j.get<T>();
    } else {
      read(j, v);
    }
  }
  template <class R>
  void read(const Json& j, std::optional<R>& v) {
    v = decode<R>(j);
  }
  template <class R>
  void read(const Json& j, std::vector<R>& v) {
    v.clear();
    for (const auto& item : j) v.push_back(decode<R>(item));
  }
};

// The one-line text form: the same field lists, written through TextFormat.
struct TextWriter {
  TextFormat& out;
  template <class T>
  void operator()(const char* key, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.text(key, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out.boolean(key, v);
    } else if constexpr (std::is_enum_v<T>) {
      out.enumValue(key, static_cast<int32_t>(v), ToString(v));
    } else if constexpr (std::is_unsigned_v<T>) {
      out.unsignedNumber(key, v);
    } else if constexpr (std::is_arithmetic_v<T>) {
      out.number(key, v);
    } else {
      write(key, v);
    }
  }
  template <class R>
  void write(const char* key, const std::optional<R>& v) {
    if (v) message(key, *v);
  }
  template <class R>
  void write(const char* key, const std::vector<R>& v) {
    for (const auto& item : v) message(key, item);
  }
  template <class R>
  void message(const char* key, const R& r) {
    out.beginMessage(key);
    fields(const_cast<R&>(r), TextWriter{out});
    out.endMessage();
  }
};

template <class R>
Json encode(const R& r) {
  Json out = Json::object();
  fields(const_cast<R&>(r), Writer{out});
  return out;
}

template <class R>
R decode(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("stored options: expected an object");
  R r;
  fields(r, Reader{j});
  return r;
}

// Field lists, in the order of each record.
template <class R, class F>
void fields(R& r, F&& f) {
  if constexpr (std::is_same_v<R, IntRange>) {
    f("from", r.from), f("to", r.to);
  } else if constexpr (std::is_same_v<R, DNSOptions>) {
    f("remote_dns_address", r.remote_dns_address);
    f("remote_dns_domain_strategy", r.remote_dns_domain_strategy);
    f("direct_dns_address", r.direct_dns_address);
    f("direct_dns_domain_strategy", r.direct_dns_domain_strategy);
    f("independent_dns_cache", r.independent_dns_cache);
    f("enable_fake_dns", r.enable_fake_dns);
    f("enable_dns_routing", r.enable_dns_routing);
  } else if constexpr (std::is_same_v<R, InboundOptions>) {
    f("enable_tun", r.enable_tun), f("enable_tun_service", r.enable_tun_service);
    f("set_system_proxy", r.set_system_proxy), f("mixed_port", r.mixed_port);
    f("tproxy_port", r.tproxy_port), f("local_dns_port", r.local_dns_port), f("mtu", r.mtu);
    f("strict_route", r.strict_route), f("tun_stack", r.tun_stack);
  } else if constexpr (std::is_same_v<R, URLTestOptions>) {
    f("connection_test_url", r.connection_test_url), f("url_test_interval", r.url_test_interval);
  } else if constexpr (std::is_same_v<R, RouteOptions>) {
    f("resolve_destination", r.resolve_destination), f("ipv6_mode", r.ipv6_mode);
    f("bypass_lan", r.bypass_lan), f("allow_connection_from_lan", r.allow_connection_from_lan);
  } else if constexpr (std::is_same_v<R, TLSTricks>) {
    f("enable_fragment", r.enable_fragment), f("fragment_size", r.fragment_size);
    f("fragment_sleep", r.fragment_sleep), f("mixed_sni_case", r.mixed_sni_case);
    f("enable_padding", r.enable_padding), f("padding_size", r.padding_size);
  } else if constexpr (std::is_same_v<R, MuxOptions>) {
    f("enable", r.enable), f("padding", r.padding), f("max_streams", r.max_streams);
    f("protocol", r.protocol);
  } else if constexpr (std::is_same_v<R, WarpAccount>) {
    f("account_id", r.account_id), f("access_token", r.access_token);
  } else if constexpr (std::is_same_v<R, WarpWireguardConfig>) {
    f("private_key", r.private_key), f("local_address_ipv4", r.local_address_ipv4);
    f("local_address_ipv6", r.local_address_ipv6), f("peer_public_key", r.peer_public_key);
    f("client_id", r.client_id);
  } else if constexpr (std::is_same_v<R, WarpOptions>) {
    f("id", r.id), f("enable_warp", r.enable_warp), f("mode", r.mode);
    f("wireguard_config", r.wireguard_config), f("fake_packets", r.fake_packets);
    f("fake_packet_size", r.fake_packet_size), f("fake_packet_delay", r.fake_packet_delay);
    f("fake_packet_mode", r.fake_packet_mode), f("clean_ip", r.clean_ip);
    f("clean_port", r.clean_port), f("account", r.account);
  } else if constexpr (std::is_same_v<R, Rule>) {
    f("rule_set_url", r.rule_set_url), f("domains", r.domains), f("ip", r.ip);
    f("port", r.port), f("network", r.network), f("protocol", r.protocol);
    f("outbound", r.outbound);
  } else if constexpr (std::is_same_v<R, CoreOptions>) {
    f("enable_full_config", r.enable_full_config), f("log_level", r.log_level);
    f("log_file", r.log_file), f("enable_clash_api", r.enable_clash_api);
    f("clash_api_port", r.clash_api_port), f("web_secret", r.web_secret);
    f("region", r.region), f("block_ads", r.block_ads);
    f("use_xray_core_when_possible", r.use_xray_core_when_possible), f("rules", r.rules);
    f("warp", r.warp), f("warp2", r.warp2), f("mux", r.mux), f("tls_tricks", r.tls_tricks);
    f("dns_options", r.dns_options), f("inbound_options", r.inbound_options);
    f("url_test_options", r.url_test_options), f("route_options", r.route_options);
  }
}

}  // namespace

std::string ToString(DomainStrategy v) {
  static constexpr std::array<std::string_view, 5> kNames = {"as_is", "prefer_ipv4", "prefer_ipv6",
                                                             "ipv4_only", "ipv6_only"};
  auto n = static_cast<int32_t>(v);
  if (n >= 0 && n < 5) return std::string(kNames[n]);
  return std::to_string(n);
}

void WriteText(TextFormat& out, const CoreOptions& v) {
  fields(const_cast<CoreOptions&>(v), TextWriter{out});
}

void to_json(nlohmann::json& j, const CoreOptions& v) { j = encode(v); }
void from_json(const nlohmann::json& j, CoreOptions& v) { v = decode<CoreOptions>(j); }

}  // namespace tarnwick::core_msg_options
