#include "engine/clash/converter.h"

#include <openssl/evp.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <sstream>
#include <stdexcept>

#include "base/nesting_limit.h"
#include "base/text.h"
#include "base/uuid.h"
#include "engine/crypto/bytes.h"

namespace engine::clash {
namespace {

using Json = nlohmann::ordered_json;

// Raised inside one proxy's conversion and turned into that proxy's error.
struct ConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw ConvertError(message); }

// Typed access to the keys of one proxy map. Clash writes numbers and flags loosely ("443" and
// 443 alike), so scalars are read by their text.
class Fields {
 public:
  // `notes`, where given, receives what the conversion changed of the proxy (see note()).
  explicit Fields(YAML::Node node, std::string prefix = "",
                  std::vector<std::string>* notes = nullptr)
      : node_(std::move(node)), prefix_(std::move(prefix)), notes_(notes) {}

  bool has(const char* key) const {
    YAML::Node v = node_[key];
    return v.IsDefined() && !v.IsNull();
  }

  YAML::Node raw(const char* key) const { return node_[key]; }

  std::string str(const char* key) const {
    YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return {};
    if (!v.IsScalar()) fail(name(key) + " must be a text");
    return v.Scalar();
  }

  bool flag(const char* key) const {
    YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return false;
    bool out = false;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out))
      fail(name(key) + " must be a boolean");
    return out;
  }

  std::optional<std::int64_t> integer(const char* key) const {
    YAML::Node v = node_[key];
    if (!v.IsDefined() || v.IsNull()) return std::nullopt;
    if (!v.IsScalar()) fail(name(key) + " must be a number");
    const std::string& s = v.Scalar();
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size())
      fail(name(key) + " must be a whole number");
    return out;
  }

  std::int64_t ranged(const char* key, std::int64_t lo, std::int64_t hi) const {
    auto v = integer(key);
    if (!v) return 0;
    if (*v < lo || *v > hi) fail(name(key) + " is out of range");
    return *v;
  }

  // A list of texts; a single text (comma-separated where Clash allows it) counts as a list.
  std::vector<std::string> list(const char* key) const {
    YAML::Node v = node_[key];
    std::vector<std::string> out;
    if (!v.IsDefined() || v.IsNull()) return out;
    if (v.IsScalar()) {
      std::string s = v.Scalar();
      std::size_t start = 0;
      while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        std::string part =
            s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto item = base::trim(part, base::kAsciiBlanks);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
    if (!v.IsSequence()) fail(name(key) + " must be a list");
    for (const auto& item : v) {
      if (!item.IsScalar()) fail(name(key) + " must be a list of texts");
      out.push_back(item.Scalar());
    }
    return out;
  }

  Fields sub(const char* key) const {
    YAML::Node v = node_[key];
    if (v.IsDefined() && !v.IsNull() && !v.IsMap()) fail(name(key) + " must be a map");
    return Fields(v.IsDefined() && !v.IsNull() ? v : YAML::Node(YAML::NodeType::Map),
                  prefix_ + key + ".", notes_);
  }

  // Records that the outbound differs from the proxy without weakening it: a member dropped
  // because it has no effect there, or a part the engine does in another way.
  void note(std::string text) const {
    if (notes_) notes_->push_back(std::move(text));
  }

  const YAML::Node& node() const { return node_; }
  std::string name(const char* key) const { return "\"" + prefix_ + key + "\""; }

 private:
  YAML::Node node_;
  std::string prefix_;
  std::vector<std::string>* notes_ = nullptr;
};

void putIf(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void putIf(Json& out, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) out[key] = value;
}

// `withPort`: the proxy names its server's port (not so when it hops over a set of ports).
Json base(const Fields& f, const char* type, bool withPort = true) {
  Json out;
  out["type"] = type;
  out["tag"] = f.str("name");
  std::string server = f.str("server");
  if (server.empty()) fail("missing \"server\"");
  out["server"] = server;
  if (!withPort) return out;
  auto port = f.ranged("port", 1, 65535);
  if (port == 0) fail("missing \"port\"");
  out["server_port"] = port;
  return out;
}

// Dialer fields shared by every outbound.
void dialer(const Fields& f, Json& out) {
  putIf(out, "detour", f.str("dialer-proxy"));
  putIf(out, "bind_interface", f.str("interface-name"));
  if (auto mark = f.integer("routing-mark"); mark && *mark != 0) out["routing_mark"] = *mark;
  if (f.flag("tfo")) out["tcp_fast_open"] = true;
  if (f.flag("mptcp")) out["tcp_multi_path"] = true;
  static const std::map<std::string, std::string> strategies = {
      {"", ""},
      {"dual", ""},
      {"ipv4", "ipv4_only"},
      {"ipv6", "ipv6_only"},
      {"ipv4-prefer", "prefer_ipv4"},
      {"ipv6-prefer", "prefer_ipv6"},
  };
  auto it = strategies.find(f.str("ip-version"));
  if (it == strategies.end()) fail("unknown \"ip-version\" " + f.str("ip-version"));
  putIf(out, "domain_strategy", it->second);
}

// Clash's "fingerprint" pins the server's certificate by the SHA-256 of the whole certificate
// (what `openssl x509 -fingerprint -sha256` prints). It becomes the engine's certificate pin
// ("certificate_sha256"), written as bare lower-case hexadecimal. An empty value pins nothing.
void certificatePin(const Fields& f, Json& t) {
  const std::string value = f.str("fingerprint");
  if (value.empty()) return;
  std::string hex;
  for (char c : value) {
    if (c != ':') hex += char(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool sha256 = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                        return std::isxdigit(static_cast<unsigned char>(c));
                      });
  if (!sha256) {
    fail(f.name("fingerprint") + " \"" + value + "\" is not a SHA-256 certificate fingerprint");
  }
  t["certificate_sha256"] = Json::array({hex});
}

// The lines of an "ECH CONFIGS" PEM block holding the base64 ECHConfigList `base64`.
Json echPemLines(const std::string& base64) {
  Json lines = Json::array({"-----BEGIN ECH CONFIGS-----"});
  std::string text;
  for (char c : base64) {
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  }
  for (std::size_t at = 0; at < text.size(); at += 64) lines.push_back(text.substr(at, 64));
  lines.push_back("-----END ECH CONFIGS-----");
  return lines;
}

// TLS client options. `overQuic`: the proxy is of a QUIC kind, whose hello the QUIC stack writes;
// Clash shapes only the hello of TCP kinds by "client-fingerprint", so there it has no effect and
// is dropped.
Json tls(const Fields& f, bool overQuic = false) {
  Json t;
  t["enabled"] = true;
  std::string serverName = f.str("sni");
  if (serverName.empty()) serverName = f.str("servername");
  putIf(t, "server_name", serverName);
  if (f.flag("skip-cert-verify")) t["insecure"] = true;
  putIf(t, "alpn", f.list("alpn"));
  if (f.has("disable-sni") && f.flag("disable-sni")) t["disable_sni"] = true;
  certificatePin(f, t);
  std::string ca = f.str("ca-str");
  if (!ca.empty()) t["certificate"] = ca;
  if (f.has("ca")) t["certificate_path"] = f.str("ca");
  std::string fingerprint = f.str("client-fingerprint");
  if (overQuic && !fingerprint.empty()) {
    f.note(f.name("client-fingerprint") + " dropped: utls is not supported over QUIC");
    fingerprint.clear();
  }
  Fields reality = f.sub("reality-opts");
  bool hasReality = f.has("reality-opts");
  if (hasReality && fingerprint.empty()) fingerprint = "chrome";  // REALITY needs a shaped hello
  if (!fingerprint.empty()) t["utls"] = Json{{"enabled", true}, {"fingerprint", fingerprint}};
  if (hasReality) {
    Json r{{"enabled", true}};
    std::string key = reality.str("public-key");
    if (key.empty()) fail("missing \"reality-opts.public-key\"");
    r["public_key"] = key;
    putIf(r, "short_id", reality.str("short-id"));
    t["reality"] = r;
  }
  if (f.has("ech-opts")) {
    Fields ech = f.sub("ech-opts");
    if (ech.flag("enable")) {
      Json e{{"enabled", true}};
      // Clash gives the ECHConfigList in base64; the engine's format as PEM text.
      std::string config = ech.str("config");
      if (!config.empty()) e["config"] = echPemLines(config);
      putIf(e, "query_server_name", ech.str("query-server-name"));
      t["ech"] = e;
    }
  }
  return t;
}

Json headersOf(const Fields& opts) {
  Json headers = Json::object();
  YAML::Node h = opts.raw("headers");
  if (!h.IsDefined() || h.IsNull()) return headers;
  if (!h.IsMap()) fail(opts.name("headers") + " must be a map");
  for (const auto& kv : h) {
    if (kv.second.IsScalar()) {
      headers[kv.first.Scalar()] = kv.second.Scalar();
    } else if (kv.second.IsSequence()) {
      Json values = Json::array();
      for (const auto& v : kv.second) values.push_back(v.Scalar());
      headers[kv.first.Scalar()] = values;
    } else {
      fail(opts.name("headers") + " values must be texts");
    }
  }
  return headers;
}

// The V2Ray transport named by "network", or nothing for plain TCP.
std::optional<Json> transport(const Fields& f, bool tlsOn) {
  std::string network = f.str("network");
  // "raw" is the newer name of plain TCP.
  if (network.empty() || network == "tcp" || network == "raw") return std::nullopt;
  if (network == "ws") {
    Fields ws = f.sub("ws-opts");
    Json t;
    bool upgrade = ws.flag("v2ray-http-upgrade");
    t["type"] = upgrade ? "httpupgrade" : "ws";
    std::string path = ws.str("path");
    if (path.empty()) path = f.str("ws-path");
    putIf(t, "path", path);
    Json headers = headersOf(ws);
    if (f.has("ws-headers")) {
      YAML::Node wrap(YAML::NodeType::Map);
      wrap["headers"] = f.raw("ws-headers");
      Json legacy = headersOf(Fields(wrap));
      for (auto it = legacy.begin(); it != legacy.end(); ++it) headers[it.key()] = it.value();
    }
    if (upgrade) {
      if (headers.contains("Host") && headers["Host"].is_string()) {
        t["host"] = headers["Host"];
        headers.erase("Host");
      }
    } else {
      auto early = ws.integer("max-early-data");
      if (early && *early > 0) t["max_early_data"] = *early;
      putIf(t, "early_data_header_name", ws.str("early-data-header-name"));
    }
    if (!headers.empty()) t["headers"] = headers;
    return t;
  }
  if (network == "h2") {
    if (!tlsOn) fail("network h2 needs TLS");
    Fields h2 = f.sub("h2-opts");
    Json t{{"type", "http"}};
    putIf(t, "host", h2.list("host"));
    putIf(t, "path", h2.str("path"));
    return t;
  }
  if (network == "grpc") {
    Fields grpc = f.sub("grpc-opts");
    Json t{{"type", "grpc"}};
    putIf(t, "service_name", grpc.str("grpc-service-name"));
    return t;
  }
  // "http" is V2Ray's TCP header disguise, an HTTP/1.1 request and answer ahead of the bytes;
  // the engine's HTTP transport speaks HTTP/2 even without TLS, which such a server does not read.
  if (network == "http") {
    fail(
        "network http (the HTTP/1.1 disguise) is not supported: the engine's HTTP transport "
        "speaks HTTP/2");
  }
  fail("network " + network + " is not supported");
}

std::optional<Json> multiplex(const Fields& f) {
  if (!f.has("smux")) return std::nullopt;
  Fields smux = f.sub("smux");
  if (!smux.flag("enabled")) return std::nullopt;
  Json m{{"enabled", true}};
  putIf(m, "protocol", smux.str("protocol"));
  if (auto v = smux.integer("max-connections"); v && *v > 0) m["max_connections"] = *v;
  if (auto v = smux.integer("min-streams"); v && *v > 0) m["min_streams"] = *v;
  if (auto v = smux.integer("max-streams"); v && *v > 0) m["max_streams"] = *v;
  if (smux.flag("padding")) m["padding"] = true;
  Fields brutal = smux.sub("brutal-opts");
  if (brutal.flag("enabled")) {
    m["brutal"] = Json{{"enabled", true}};
    if (auto up = brutal.integer("up")) m["brutal"]["up_mbps"] = *up;
    if (auto down = brutal.integer("down")) m["brutal"]["down_mbps"] = *down;
  }
  return m;
}

void finish(const Fields& f, Json& out, bool withTransport, bool tlsOn) {
  if (withTransport) {
    if (auto t = transport(f, tlsOn)) out["transport"] = *t;
  }
  if (auto m = multiplex(f)) out["multiplex"] = *m;
  dialer(f, out);
}

void udpOverTcp(const Fields& f, Json& out) {
  if (!f.flag("udp-over-tcp")) return;
  auto version = f.integer("udp-over-tcp-version");
  if (version && *version != 1) {
    out["udp_over_tcp"] = Json{{"enabled", true}, {"version", *version}};
  } else {
    out["udp_over_tcp"] = true;
  }
}

Json shadowsocks(const Fields& f) {
  Json out = base(f, "shadowsocks");
  std::string cipher = f.str("cipher");
  if (cipher.empty()) fail("missing \"cipher\"");
  if (cipher == "dummy") cipher = "none";
  out["method"] = cipher;
  out["password"] = f.str("password");
  std::string plugin = f.str("plugin");
  Fields opts = f.sub("plugin-opts");
  if (plugin == "obfs") {
    std::string mode = opts.str("mode");
    if (mode != "http" && mode != "tls") fail("obfs plugin mode must be http or tls");
    std::string text = "obfs=" + mode;
    if (!opts.str("host").empty()) text += ";obfs-host=" + opts.str("host");
    out["plugin"] = "obfs-local";
    out["plugin_opts"] = text;
  } else if (plugin == "v2ray-plugin") {
    std::string mode = opts.str("mode");
    if (!mode.empty() && mode != "websocket")
      fail("v2ray-plugin mode " + mode + " is not supported");
    std::string text = "mode=websocket";
    if (opts.flag("tls")) text += ";tls";
    // The plugin's option text has no certificate pin; dropping it would accept certificates
    // the entry refuses.
    if (!opts.str("fingerprint").empty()) {
      fail(opts.name("fingerprint") +
           " pins the certificate, which the plugin's options cannot "
           "carry");
    }
    if (!opts.str("host").empty()) text += ";host=" + opts.str("host");
    if (!opts.str("path").empty()) text += ";path=" + opts.str("path");
    if (opts.flag("mux")) text += ";mux=1";
    out["plugin"] = "v2ray-plugin";
    out["plugin_opts"] = text;
  } else if (!plugin.empty()) {
    fail("plugin " + plugin + " is not supported");
  }
  if (f.has("udp") && !f.flag("udp")) out["network"] = "tcp";
  udpOverTcp(f, out);
  finish(f, out, false, false);
  return out;
}

// ShadowsocksR reduces to Shadowsocks only with the identity protocol and obfuscation.
Json shadowsocksR(const Fields& f) {
  std::string protocol = f.str("protocol");
  std::string obfs = f.str("obfs");
  if ((protocol.empty() || protocol == "origin") && (obfs.empty() || obfs == "plain")) {
    return shadowsocks(f);
  }
  fail("ssr with protocol " + protocol + " and obfs " + obfs + " is not supported");
}

// A user id that is not a UUID stands for its name-based UUID, written out so the outbound names
// the id the server knows.
std::string userId(const std::string& text) {
  if (!crypto::parseUuid(text).empty()) return text;
  return base::uuidText(*base::userIdUuid(text));
}

void vmessLike(const Fields& f, Json& out) {
  std::string uuid = f.str("uuid");
  if (uuid.empty()) fail("missing \"uuid\"");
  out["uuid"] = userId(uuid);
  putIf(out, "packet_encoding", f.str("packet-encoding"));
  if (f.has("udp") && !f.flag("udp")) out["network"] = "tcp";
  bool tlsOn = f.flag("tls");
  if (tlsOn) out["tls"] = tls(f);
  finish(f, out, true, tlsOn);
}

Json vmess(const Fields& f) {
  Json out = base(f, "vmess");
  std::string cipher = f.str("cipher");
  out["security"] = cipher.empty() ? "auto" : cipher;
  if (auto alter = f.integer("alterId"); alter && *alter > 0) out["alter_id"] = *alter;
  if (f.flag("global-padding")) out["global_padding"] = true;
  if (f.flag("authenticated-length")) out["authenticated_length"] = true;
  vmessLike(f, out);
  return out;
}

Json vless(const Fields& f) {
  Json out = base(f, "vless");
  std::string flow = f.str("flow");
  if (!flow.empty() && flow != "xtls-rprx-vision") fail("flow " + flow + " is not supported");
  putIf(out, "flow", flow);
  std::string encryption = f.str("encryption");
  if (!encryption.empty() && encryption != "none")
    fail("encryption " + encryption + " is not supported");
  vmessLike(f, out);
  return out;
}

Json trojan(const Fields& f) {
  Json out = base(f, "trojan");
  out["password"] = f.str("password");
  if (f.has("ss-opts") && f.sub("ss-opts").flag("enabled")) fail("\"ss-opts\" is not supported");
  if (f.has("udp") && !f.flag("udp")) out["network"] = "tcp";
  out["tls"] = tls(f);
  finish(f, out, true, true);
  return out;
}

Json socks(const Fields& f) {
  if (f.flag("tls")) fail("SOCKS5 over TLS is not supported");
  Json out = base(f, "socks");
  out["version"] = "5";
  putIf(out, "username", f.str("username"));
  putIf(out, "password", f.str("password"));
  if (f.has("udp") && !f.flag("udp")) out["network"] = "tcp";
  finish(f, out, false, false);
  return out;
}

Json http(const Fields& f) {
  Json out = base(f, "http");
  putIf(out, "username", f.str("username"));
  putIf(out, "password", f.str("password"));
  Json headers = headersOf(f);
  if (!headers.empty()) out["headers"] = headers;
  if (f.flag("tls")) out["tls"] = tls(f);
  finish(f, out, false, false);
  return out;
}

// Bandwidth in Mbps from "100", "100 Mbps", "1 Gbps" and the like.
std::int64_t mbps(const Fields& f, const char* key) {
  std::string s = f.str(key);
  if (s.empty()) return 0;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || n < 0) fail(f.name(key) + " must be a bandwidth such as \"100 Mbps\"");
  std::string unit(base::trimStart(
      std::string_view(ptr, static_cast<std::size_t>(s.data() + s.size() - ptr)), " "));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "mbps" || unit == "m") return n;
  if (unit == "gbps" || unit == "g") return n * 1000;
  fail(f.name(key) + " has an unknown unit " + unit);
}

Json hysteria(const Fields& f) {
  Json out = base(f, "hysteria");
  std::string protocol = f.str("protocol");
  if (!protocol.empty() && protocol != "udp")
    fail("hysteria protocol " + protocol + " is not supported");
  if (auto up = mbps(f, "up")) out["up_mbps"] = up;
  if (auto down = mbps(f, "down")) out["down_mbps"] = down;
  putIf(out, "obfs", f.str("obfs"));
  putIf(out, "auth_str", f.str("auth-str"));
  putIf(out, "auth", f.str("auth"));
  if (auto v = f.integer("recv-window-conn"); v && *v > 0) out["recv_window_conn"] = *v;
  if (auto v = f.integer("recv-window"); v && *v > 0) out["recv_window"] = *v;
  if (f.flag("disable-mtu-discovery") || f.flag("disable_mtu_discovery"))
    out["disable_mtu_discovery"] = true;
  out["tls"] = tls(f, true);
  dialer(f, out);
  return out;
}

// A whole number of 1 to `hi` from all of `text`, or nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text, std::int64_t hi) {
  text = base::trim(text, base::kAsciiBlanks);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > hi) return std::nullopt;
  return n;
}

// Port hopping: Clash's "ports" ("443", "1000-2000", several joined by "," or "/") become the
// engine's "server_ports" ranges ("1000:2000"), and "hop-interval" (seconds, or "15-30" for a
// wait drawn from that span at each hop) its "hop_interval" and "hop_interval_max". With "ports"
// Clash ignores "port", and so does the outbound; "hop-interval" without them has no effect, and
// so has an empty "ports".
void portHopping(const Fields& f, Json& out) {
  Json ranges = Json::array();
  for (const auto& item : f.list("ports")) {
    std::size_t start = 0;
    while (start <= item.size()) {
      std::size_t slash = item.find('/', start);
      std::string_view part = std::string_view(item).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      std::size_t dash = part.find('-');
      auto lo = wholeNumber(part.substr(0, dash), 65535);
      auto hi = dash == std::string::npos ? lo : wholeNumber(part.substr(dash + 1), 65535);
      if (!lo || !hi || *lo > *hi) {
        fail(f.name("ports") + " \"" + std::string(part) +
             "\" is not a port or a port range such as 1000-2000");
      }
      ranges.push_back(*lo == *hi ? std::to_string(*lo)
                                  : std::to_string(*lo) + ":" + std::to_string(*hi));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  out["server_ports"] = ranges;
  const std::string interval = f.str("hop-interval");
  if (interval.empty()) return;
  constexpr std::int64_t kLongest = 24 * 3600;
  std::size_t dash = interval.find('-');
  auto shortest = wholeNumber(std::string_view(interval).substr(0, dash), kLongest);
  auto longest = dash == std::string::npos
                     ? shortest
                     : wholeNumber(std::string_view(interval).substr(dash + 1), kLongest);
  if (!shortest || !longest || *shortest > *longest) {
    fail(f.name("hop-interval") + " \"" + interval +
         "\" is not a number of seconds or a span such as 15-30");
  }
  out["hop_interval"] = std::to_string(*shortest) + "s";
  if (*longest != *shortest) out["hop_interval_max"] = std::to_string(*longest) + "s";
}

Json hysteria2(const Fields& f) {
  const bool hopping = !f.list("ports").empty();
  Json out = base(f, "hysteria2", !hopping);
  if (hopping) portHopping(f, out);
  if (auto up = mbps(f, "up")) out["up_mbps"] = up;
  if (auto down = mbps(f, "down")) out["down_mbps"] = down;
  std::string obfs = f.str("obfs");
  if (!obfs.empty()) {
    if (obfs != "salamander") fail("hysteria2 obfs " + obfs + " is not supported");
    out["obfs"] = Json{{"type", obfs}, {"password", f.str("obfs-password")}};
  }
  out["password"] = f.str("password");
  out["tls"] = tls(f, true);
  dialer(f, out);
  return out;
}

Json tuic(const Fields& f) {
  if (f.has("token")) fail("TUIC version 4 (\"token\") is not supported");
  Json out = base(f, "tuic");
  std::string uuid = f.str("uuid");
  if (uuid.empty()) fail("missing \"uuid\"");
  out["uuid"] = uuid;
  putIf(out, "password", f.str("password"));
  putIf(out, "congestion_control", f.str("congestion-controller"));
  putIf(out, "udp_relay_mode", f.str("udp-relay-mode"));
  if (f.flag("udp-over-stream")) out["udp_over_stream"] = true;
  if (f.flag("reduce-rtt")) out["zero_rtt_handshake"] = true;
  if (auto ms = f.integer("heartbeat-interval"); ms && *ms > 0) {
    out["heartbeat"] = std::to_string(*ms) + "ms";
  }
  out["tls"] = tls(f, true);
  dialer(f, out);
  return out;
}

// AnyTLS always runs inside TLS: its proxies take the TLS fields without a "tls" flag. Clash
// gives the idle-session times in seconds.
Json anytls(const Fields& f) {
  Json out = base(f, "anytls");
  std::string password = f.str("password");
  if (password.empty()) fail("missing \"password\"");
  out["password"] = password;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (auto s = f.ranged("idle-session-check-interval", 0, kMax))
    out["idle_session_check_interval"] = std::to_string(s) + "s";
  if (auto s = f.ranged("idle-session-timeout", 0, kMax))
    out["idle_session_timeout"] = std::to_string(s) + "s";
  if (auto n = f.ranged("min-idle-session", 0, kMax)) out["min_idle_session"] = n;
  out["tls"] = tls(f);
  dialer(f, out);
  return out;
}

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) fail("\"reserved\" is not valid base64");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<Json> reservedOf(const Fields& f) {
  YAML::Node r = f.raw("reserved");
  if (!r.IsDefined() || r.IsNull()) return std::nullopt;
  Json bytes = Json::array();
  if (r.IsSequence()) {
    for (const auto& b : r) {
      int v = -1;
      if (!b.IsScalar() || !YAML::convert<int>::decode(b, v) || v < 0 || v > 255) {
        fail(f.name("reserved") + " must hold bytes");
      }
      bytes.push_back(v);
    }
  } else if (r.IsScalar()) {
    for (auto b : decodeBase64(r.Scalar())) bytes.push_back(b);
  } else {
    fail(f.name("reserved") + " must be a list or base64 text");
  }
  if (bytes.size() != 3) fail(f.name("reserved") + " must hold three bytes");
  return bytes;
}

std::string prefix(std::string address, const char* bits) {
  if (address.find('/') == std::string::npos) address += bits;
  return address;
}

Json wireguard(const Fields& f) {
  if (f.has("amnezia-wg-option")) fail("\"amnezia-wg-option\" is not supported");
  Json out = base(f, "wireguard");
  std::vector<std::string> local;
  if (!f.str("ip").empty()) local.push_back(prefix(f.str("ip"), "/32"));
  if (!f.str("ipv6").empty()) local.push_back(prefix(f.str("ipv6"), "/128"));
  if (local.empty()) fail("missing \"ip\"");
  out["local_address"] = local;
  std::string key = f.str("private-key");
  if (key.empty()) fail("missing \"private-key\"");
  out["private_key"] = key;
  YAML::Node peers = f.raw("peers");
  if (peers.IsDefined() && !peers.IsNull()) {
    if (!peers.IsSequence()) fail("\"peers\" must be a list");
    out.erase("server");
    out.erase("server_port");
    Json list = Json::array();
    for (const auto& node : peers) {
      Fields p(node, "peers.");
      Json peer;
      peer["server"] = p.str("server");
      peer["server_port"] = p.ranged("port", 1, 65535);
      peer["public_key"] = p.str("public-key");
      std::string psk = p.str("pre-shared-key");
      putIf(peer, "pre_shared_key", psk);
      putIf(peer, "allowed_ips", p.list("allowed-ips"));
      if (auto r = reservedOf(p)) peer["reserved"] = *r;
      list.push_back(peer);
    }
    out["peers"] = list;
  } else {
    std::string pub = f.str("public-key");
    if (pub.empty()) fail("missing \"public-key\"");
    out["peer_public_key"] = pub;
    std::string psk = f.str("pre-shared-key");
    if (psk.empty()) psk = f.str("preshared-key");
    putIf(out, "pre_shared_key", psk);
    if (auto r = reservedOf(f)) out["reserved"] = *r;
  }
  if (auto mtu = f.integer("mtu"); mtu && *mtu > 0) out["mtu"] = *mtu;
  if (f.has("udp") && !f.flag("udp")) out["network"] = "tcp";
  dialer(f, out);
  return out;
}

// Clash sends DNS queries to a proxy of type "dns" by its rules; the engine answers them by its
// DNS hijack (the route's DNS action), which every configuration built from a subscription has
// for the queries it takes in, so the proxy needs no outbound of its own.
Json dnsProxy(const Fields& f) {
  f.note("no outbound: the engine's DNS hijack answers DNS queries in its place");
  return Json();
}

// YAML merge keys ("<<: *base", "<<: [*first, *second]"), which the YAML library leaves as an
// ordinary key: each map of a proxy is rebuilt with the merged maps' entries that it does not
// write itself, an earlier map of a list winning over a later one, and the merged maps resolved
// the same way first. A quoted "<<" is an ordinary key. Aliases may name one map many times, so
// the nodes visited are counted and a proxy that expands beyond kMaxMergedNodes is refused.
class MergeKeys {
 public:
  static constexpr std::size_t kMaxMergedNodes = 20000;

  YAML::Node resolve(const YAML::Node& node, int depth = 0) {
    if (!node.IsMap() && !node.IsSequence()) return copy(node, depth);
    if (++visited_ > kMaxMergedNodes) {
      fail("merge keys expand the proxy beyond " + std::to_string(kMaxMergedNodes) + " entries");
    }
    if (depth >= base::kMaxNestingDepth) fail(base::nestingTooDeepMessage());
    if (node.IsSequence()) {
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& item : node) out.push_back(resolve(item, depth + 1));
      return out;
    }
    YAML::Node out(YAML::NodeType::Map);
    std::set<std::string> written;
    std::vector<YAML::Node> merged;
    for (const auto& kv : node) {
      if (isMergeKey(kv.first)) {
        addSources(kv.second, merged);
        continue;
      }
      if (kv.first.IsScalar()) written.insert(kv.first.Scalar());
      out.force_insert(copy(kv.first, depth), resolve(kv.second, depth + 1));
    }
    for (const auto& source : merged) {
      YAML::Node entries = resolve(source, depth + 1);
      for (const auto& kv : entries) {
        if (kv.first.IsScalar() && !written.insert(kv.first.Scalar()).second) continue;
        out.force_insert(copy(kv.first, depth), kv.second);
      }
    }
    return out;
  }

 private:
  // The result is built of new nodes only: a node of the document joins its tree to the
  // result's, which would keep every proxy merged from one anchor for as long as the anchor.
  // A key that is itself a map or a list (no proxy has one) is resolved like any value.
  YAML::Node copy(const YAML::Node& node, int depth = 0) {
    if (node.IsMap() || node.IsSequence()) return resolve(node, depth + 1);
    if (!node.IsScalar()) return YAML::Node(YAML::NodeType::Null);
    YAML::Node out(node.Scalar());
    out.SetTag(node.Tag());
    return out;
  }

  static bool isMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && key.Tag() != "!";
  }
  static void addSources(const YAML::Node& value, std::vector<YAML::Node>& merged) {
    if (value.IsMap()) {
      merged.push_back(value);
      return;
    }
    if (value.IsSequence()) {
      for (const auto& item : value) {
        if (!item.IsMap()) fail("merge key \"<<\" must name maps");
        merged.push_back(item);
      }
      return;
    }
    fail("merge key \"<<\" must name a map or a list of maps");
  }

  std::size_t visited_ = 0;
};

const std::map<std::string, std::function<Json(const Fields&)>>& converters() {
  static const std::map<std::string, std::function<Json(const Fields&)>> table = {
      {"ss", shadowsocks}, {"ssr", shadowsocksR},    {"vmess", vmess},
      {"vless", vless},    {"trojan", trojan},       {"socks5", socks},
      {"http", http},      {"hysteria", hysteria},   {"hysteria2", hysteria2},
      {"tuic", tuic},      {"wireguard", wireguard}, {"anytls", anytls},
      {"dns", dnsProxy},
  };
  return table;
}

// Follows the parser's events and stops it once sequences and maps nest deeper than the shared
// limit. Aliases are single events here, so a document of repeated anchors costs no more than
// its text.
class NestingCounter : public YAML::EventHandler {
 public:
  struct TooDeep {};
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void open() {
    if (++depth_ > base::kMaxNestingDepth) throw TooDeep{};
  }
  int depth_ = 0;
};

// False when the YAML text nests deeper than the shared limit; syntax errors are left to the
// loader, which reports them.
bool yamlNestingWithin(const std::string& yaml) {
  std::istringstream in(yaml);
  NestingCounter counter;
  try {
    // The loader reads the first document only, so only that one is checked (asking the parser
    // for further documents can go on for ever on some broken texts).
    YAML::Parser parser(in);
    parser.HandleNextDocument(counter);
  } catch (const NestingCounter::TooDeep&) {
    return false;
  } catch (const YAML::Exception&) {
  }
  return true;
}

// Reads a string in place as a stream: the parser takes an istream, and a string stream would
// copy a subscription of many megabytes once more.
class TextViewBuffer : public std::streambuf {
 public:
  explicit TextViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Servers a subscription lists only by reference: files or URLs this reader does not fetch.
constexpr std::string_view kProvidersOnly =
    "the servers are in proxy-providers, which are not read";

bool isProviderMap(const YAML::Node& node) {
  return node.IsDefined() && node.IsMap() && node.size() > 0;
}

// Builds the first document's nodes from the parser's events, as the loader does, with two
// differences that keep memory to one proxy at a time: each item of the root map's first
// "proxies" key is handed to `take` as soon as it is complete and then dropped, and no value of
// the root map is kept, except nodes that carry an anchor, which a later alias may name. It also
// stops the parser once sequences and maps nest deeper than the shared limit.
class ProxyListReader : public YAML::EventHandler {
 public:
  struct TooDeep {};
  enum class List { kAbsent, kNotASequence, kFound };

  explicit ProxyListReader(std::function<void(const YAML::Node&)> take) : take_(std::move(take)) {}

  bool rootIsMap() const { return rootIsMap_; }
  List list() const { return list_; }
  // The root map has a "proxy-providers" map naming at least one provider.
  bool hasProviders() const { return providers_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    complete(YAML::Node(YAML::NodeType::Null), anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    complete(it != anchors_.end() ? it->second : YAML::Node(YAML::NodeType::Null), 0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YAML::Node node(value);
    node.SetTag(tag);
    complete(std::move(node), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    bool proxies = atRootValue() && isProxiesKey(*stack_.back().key) && list_ == List::kAbsent;
    if (proxies) list_ = List::kFound;
    open(YAML::NodeType::Sequence, tag, anchor, proxies);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YAML::NodeType::Map, tag, anchor, false);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YAML::Node node;
    YAML::anchor_t anchor = 0;
    bool root = false;
    bool proxies = false;
    std::optional<YAML::Node> key;  // a map's key waiting for its value
  };

  static bool isProxiesKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "proxies";
  }
  bool atRootValue() const {
    return stack_.size() == 1 && stack_.back().root && stack_.back().node.IsMap() &&
           stack_.back().key.has_value();
  }

  void open(YAML::NodeType::value type, const std::string& tag, YAML::anchor_t anchor,
            bool proxies) {
    if (stack_.size() + 1 > std::size_t(base::kMaxNestingDepth)) throw TooDeep{};
    Frame frame{YAML::Node(type), anchor, stack_.empty(), proxies, std::nullopt};
    frame.node.SetTag(tag);
    if (frame.root) rootIsMap_ = type == YAML::NodeType::Map;
    stack_.push_back(std::move(frame));
  }
  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    complete(std::move(frame.node), frame.anchor);
  }

  void complete(YAML::Node node, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = node;
    if (stack_.empty()) return;  // the root itself is not kept
    Frame& top = stack_.back();
    if (top.proxies) {
      take_(node);
    } else if (!top.node.IsMap()) {
      top.node.push_back(node);
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      if (top.root) {
        if (isProxiesKey(*top.key) && list_ == List::kAbsent) list_ = List::kNotASequence;
        if (top.key->IsScalar() && top.key->Scalar() == "proxy-providers" && isProviderMap(node))
          providers_ = true;
      } else {
        top.node.force_insert(*top.key, node);
      }
      top.key.reset();
    }
  }

  std::function<void(const YAML::Node&)> take_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, YAML::Node> anchors_;
  bool rootIsMap_ = false;
  bool providers_ = false;
  List list_ = List::kAbsent;
};

}  // namespace

std::expected<YAML::Node, std::string> ReadProxies(std::string_view yaml) {
  YAML::Node root;
  try {
    std::string text(yaml);
    if (!yamlNestingWithin(text)) return std::unexpected(base::nestingTooDeepMessage());
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string("not YAML: ") + e.what());
  }
  if (!root.IsMap()) return std::unexpected(std::string("no proxies list"));
  YAML::Node proxies = root["proxies"];
  const bool listed = proxies.IsDefined() && proxies.IsSequence();
  if ((!listed || proxies.size() == 0) && isProviderMap(root["proxy-providers"])) {
    return std::unexpected(std::string(kProvidersOnly));
  }
  if (!listed) return std::unexpected(std::string("no proxies list"));
  return proxies;
}

std::expected<Outbound, std::string> ConvertProxy(const YAML::Node& proxy,
                                                  std::vector<std::string>* notes) {
  if (!proxy.IsMap()) return std::unexpected(std::string("a proxy must be a map"));
  try {
    Fields f(MergeKeys().resolve(proxy), "", notes);
    if (f.str("name").empty()) fail("missing \"name\"");
    std::string type = f.str("type");
    auto it = converters().find(type);
    if (it == converters().end()) fail("unsupported proxy type \"" + type + "\"");
    return it->second(f);
  } catch (const ConvertError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// A JSON value as the YAML node its text reads as. Texts and keys are quoted in JSON, so they
// carry the quoted scalars' tag (a quoted "<<" is no merge key); numbers and flags are plain.
YAML::Node yamlOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      YAML::Node out(YAML::NodeType::Map);
      for (const auto& [key, member] : value.items()) {
        YAML::Node k(key);
        k.SetTag("!");
        out.force_insert(k, yamlOf(member));
      }
      return out;
    }
    case Json::value_t::array: {
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& item : value) out.push_back(yamlOf(item));
      return out;
    }
    case Json::value_t::null:
      return YAML::Node(YAML::NodeType::Null);
    case Json::value_t::string: {
      YAML::Node out(value.get<std::string>());
      out.SetTag("!");
      return out;
    }
    default:
      return YAML::Node(value.dump());
  }
}

// Collects the proxies of one list as they are converted, into `out` or handed to `each`. A
// proxy chained through another ("dialer-proxy") can only run where that one does, which is known
// once the list has been read: from the first such proxy on, the outbounds are held back, in
// order, until finish() has left out every proxy whose dialer is left out or names no proxy of the
// list (and those chained through them in turn). Lists without chains are never held.
class ProxySink {
 public:
  ProxySink(ConvertedProxies& out, const std::function<void(Outbound)>& each)
      : out_(out), each_(each) {}

  void take(std::size_t index, const YAML::Node& proxy) {
    std::vector<std::string> notes;
    auto converted = ConvertProxy(proxy, &notes);
    std::string name;
    if (proxy.IsMap()) {
      YAML::Node n = proxy["name"];
      if (n.IsDefined() && n.IsScalar()) name = n.Scalar();
    }
    if (!converted) {
      out_.leftOut.push_back({index, std::move(name), converted.error()});
      return;
    }
    for (auto& note : notes) out_.notes.push_back({index, name, std::move(note)});
    if (converted->is_null()) return;  // the engine does its part without an outbound
    tags_.push_back(tagKey((*converted)["tag"].get<std::string>()));
    if (!holding_ && converted->contains("detour")) holding_ = true;
    if (holding_) {
      held_.push_back({index, std::move(*converted)});
      return;
    }
    hand(std::move(*converted));
  }

  void finish() {
    leaveOutBrokenChains();
    for (auto& h : held_) {
      if (!h.outbound.is_null()) hand(std::move(h.outbound));
    }
    held_.clear();
    std::stable_sort(out_.leftOut.begin(), out_.leftOut.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
  }

 private:
  struct Held {
    std::size_t index;
    Outbound outbound;  // null once left out
  };

  void hand(Outbound outbound) {
    if (each_)
      each_(std::move(outbound));
    else
      out_.outbounds.push_back(std::move(outbound));
  }

  // The reason a proxy that was left out was given, by its name (the first of a name).
  std::string reasonOf(const std::string& name) const {
    for (const auto& p : out_.leftOut) {
      if (p.name == name) return p.reason;
    }
    return {};
  }

  // Tags are kept as 64-bit hashes, a few bytes for each server of a long list; two tags sharing
  // one would at worst keep a broken chain, which the engine's check then refuses by name.
  static std::uint64_t tagKey(std::string_view tag) { return std::hash<std::string_view>{}(tag); }

  // Whether an outbound tagged so was converted and is not left out.
  bool standing(const std::string& tag) {
    const std::uint64_t key = tagKey(tag);
    auto [from, to] = std::equal_range(tags_.begin(), tags_.end(), key);
    return to - from > removed_[key];
  }

  void leaveOutBrokenChains() {
    if (held_.empty()) return;
    std::sort(tags_.begin(), tags_.end());
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& h : held_) {
        if (h.outbound.is_null() || !h.outbound.contains("detour")) continue;
        const std::string dialer = h.outbound["detour"].get<std::string>();
        if (standing(dialer)) continue;
        std::string why = reasonOf(dialer);
        why = why.empty() ? "its dialer-proxy \"" + dialer + "\" names no proxy of the list"
                          : "its dialer-proxy \"" + dialer + "\" is left out: " + why;
        std::string name = h.outbound["tag"].get<std::string>();
        ++removed_[tagKey(name)];
        out_.leftOut.push_back({h.index, std::move(name), std::move(why)});
        h.outbound = nullptr;
        changed = true;
      }
    }
  }

  ConvertedProxies& out_;
  const std::function<void(Outbound)>& each_;
  std::vector<std::uint64_t> tags_;  // of every outbound converted, sorted once the list ends
  std::unordered_map<std::uint64_t, std::ptrdiff_t> removed_;  // of those then left out
  bool holding_ = false;
  std::vector<Held> held_;
};

}  // namespace

std::string LeftOutProxy::text() const {
  return "proxy " + std::to_string(index) + (name.empty() ? "" : " \"" + name + "\"") + ": " +
         reason;
}

std::expected<ConvertedProxies, std::string> ConvertProxies(const YAML::Node& proxies) {
  ConvertedProxies out;
  if (!proxies.IsSequence()) return std::unexpected(std::string("proxies must be a list"));
  const std::function<void(Outbound)> none;
  ProxySink sink(out, none);
  for (std::size_t i = 0; i < proxies.size(); ++i) sink.take(i, proxies[i]);
  sink.finish();
  if (out.outbounds.empty() && !out.leftOut.empty()) {
    return std::unexpected(out.leftOut.front().text());
  }
  return out;
}

std::expected<ConvertedProxies, std::string> ReadAndConvertProxies(
    std::string_view yaml, const std::function<void(Outbound)>& each) {
  ConvertedProxies out;
  ProxySink sink(out, each);
  std::size_t index = 0;
  ProxyListReader reader([&](const YAML::Node& proxy) { sink.take(index++, proxy); });
  TextViewBuffer buffer(yaml);
  std::istream in(&buffer);
  try {
    // Only the first document, as the loader reads it.
    YAML::Parser parser(in);
    parser.HandleNextDocument(reader);
  } catch (const ProxyListReader::TooDeep&) {
    return std::unexpected(base::nestingTooDeepMessage());
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string("not YAML: ") + e.what());
  }
  if (!reader.rootIsMap()) return std::unexpected(std::string("no proxies list"));
  const bool listed = reader.list() == ProxyListReader::List::kFound;
  if ((!listed || index == 0) && reader.hasProviders()) {
    return std::unexpected(std::string(kProvidersOnly));
  }
  if (!listed) return std::unexpected(std::string("no proxies list"));
  sink.finish();
  return out;
}

std::expected<ConvertedProxies, std::string> ConvertJsonProxies(
    const nlohmann::ordered_json& subscription, const std::function<void(Outbound)>& each) {
  if (!subscription.is_object()) return std::unexpected(std::string("no proxies list"));
  auto list = subscription.find("proxies");
  const bool listed = list != subscription.end() && list->is_array();
  auto providers = subscription.find("proxy-providers");
  if ((!listed || list->empty()) && providers != subscription.end() && providers->is_object() &&
      !providers->empty()) {
    return std::unexpected(std::string(kProvidersOnly));
  }
  if (!listed) return std::unexpected(std::string("no proxies list"));
  ConvertedProxies out;
  ProxySink sink(out, each);
  std::size_t index = 0;
  for (const auto& proxy : *list) sink.take(index++, yamlOf(proxy));
  sink.finish();
  return out;
}

std::expected<nlohmann::ordered_json, std::string> MergeOutbounds(
    nlohmann::ordered_json configuration, std::vector<Outbound> outbounds) {
  if (!configuration.is_object()) return std::unexpected(std::string("template is not an object"));
  auto& list = configuration["outbounds"];
  if (list.is_null()) list = nlohmann::ordered_json::array();
  if (!list.is_array()) return std::unexpected(std::string("template outbounds is not a list"));
  for (auto& o : outbounds) list.push_back(std::move(o));
  return configuration;
}

}  // namespace engine::clash
