/*
 * Builds the constant tables of the outbound editor on first use and answers lookups in them by
 * name or key path. The table getters hand out references to data that lives until the process
 * ends, while a template, snippet or simple value is returned as a copy. `instantiate` joins two
 * tables: it copies an entry of `templates` and overwrites the places that `freshFields` lists for
 * that name, with `freshValue` turning bytes from the caller's random source into text. The tables
 * are linked only by matching strings, so a renamed template or moved credential must be changed
 * in both.
 */
#include "app/features/profile/model/editor_templates.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <map>
#include <stdexcept>

#include "base/base64.h"
#include "base/uuid.h"

namespace app::features::profile::details {
namespace {

// A default-constructed Json is null, so empty maps and lists need these explicit values to keep
// their type in the document. The tables copy them while being built, so they must be initialised
// before the first call that builds a table.
const Json kEmptyObject = Json::object();
const Json kEmptyArray = Json::array();

// The inner braces form one key/value pair, which the Json constructor reads as an object:
// `tlsEnabled(true)` is {"enabled": true}, not an array.
Json tlsEnabled(bool on) { return Json{{"enabled", on}}; }
// Shared by the "utls", "reality" and "tls" snippets, so a change here reaches all three.
Json utlsChrome() { return Json{{"enabled", true}, {"fingerprint", "chrome"}}; }

// The templates in menu order. The credentials here are placeholders: `instantiate` draws fresh
// ones (see kFreshFields).
const std::vector<std::pair<std::string, Json>>& templates() {
  // Built once, on the first call, under the language's thread-safe static initialisation. The
  // vector is never deleted, so references to it stay valid even while other statics are destroyed
  // at exit. Json is the ordered variant, so the fields keep the order written here. A new
  // template that carries a sample credential also needs a row in `freshFields`; without one,
  // `instantiate` would hand out the sample itself.
  static const auto* all = new std::vector<std::pair<std::string, Json>>{
      {"xray", Json{{"type", "xray"},
                    {"tag", "xray-out"},
                    {"xray_outbound_raw", kEmptyObject},
                    {"xray_fragment",
                     Json{{"packets", "tlshello"}, {"interval", "1-10"}, {"length", "1-10"}}}}},
      {"warp", Json{{"type", "custom"},
                    {"key", ""},
                    {"host", ""},
                    {"port", 808},
                    {"fake_packets", "1-10"},
                    {"fake_packets_size", "1-10"},
                    {"fake_packets_delay", "1-10"},
                    {"fake_packets_mode", "m4"}}},
      {"vless", Json{{"type", "vless"},
                     {"tag", "vless-out"},
                     {"server", "127.0.0.1"},
                     {"server_port", 1080},
                     {"uuid", "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33"},
                     {"flow", "xtls-rprx-vision"},
                     {"packet_encoding", ""}}},
      {"vmess", Json{{"type", "vmess"},
                     {"tag", "vmess-out"},
                     {"server", "127.0.0.1"},
                     {"server_port", 1080},
                     {"uuid", "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33"},
                     {"security", "auto"},
                     {"global_padding", false},
                     {"authenticated_length", true},
                     {"packet_encoding", ""}}},
      {"trojan", Json{{"type", "trojan"},
                      {"tag", "trojan-out"},
                      {"server", "127.0.0.1"},
                      {"server_port", 1080},
                      {"password", "Qk0ZiNq3HjBy3PzwOkVg0K=="}}},
      {"hysteria", Json{{"type", "hysteria"},
                        {"tag", "hysteria-out"},
                        {"server", "127.0.0.1"},
                        {"server_port", 1080},
                        {"up", "100 Mbps"},
                        {"up_mbps", 100},
                        {"down", "100 Mbps"},
                        {"down_mbps", 100},
                        {"obfs", "moonpath"},
                        {"auth", ""},
                        {"auth_str", "lanterns"},
                        {"recv_window_conn", 0},
                        {"recv_window", 0},
                        {"disable_mtu_discovery", false},
                        {"tls", tlsEnabled(true)}}},
      {"hysteria2", Json{{"type", "hysteria2"},
                         {"tag", "hy2-out"},
                         {"server", "127.0.0.1"},
                         {"server_port", 1080},
                         {"up_mbps", 100},
                         {"down_mbps", 100},
                         {"obfs", Json{{"type", "salamander"}, {"password", "plum_sky_t0ast"}}},
                         {"password", "mellow_kiwi_phrase"},
                         {"tls", tlsEnabled(true)}}},
      {"shadowsocks", Json{{"type", "shadowsocks"},
                           {"tag", "ss-out"},
                           {"server", "127.0.0.1"},
                           {"server_port", 1080},
                           {"method", "2022-blake3-aes-128-gcm"},
                           {"password", "Qk0ZiNq3HjBy3PzwOkVg0K=="},
                           {"plugin", ""},
                           {"plugin_opts", ""},
                           {"udp_over_tcp", false}}},
      {"socks", Json{{"type", "socks"},
                     {"tag", "socks-out"},
                     {"server", "127.0.0.1"},
                     {"server_port", 1080},
                     {"version", "5"},
                     {"username", ""},
                     {"password", ""},
                     {"udp_over_tcp", false}}},
      {"http", Json{{"type", "http"},
                    {"tag", "http-out"},
                    {"server", "127.0.0.1"},
                    {"server_port", 1080},
                    {"username", ""},
                    {"password", ""},
                    {"path", ""},
                    {"headers", kEmptyObject},
                    {"tls", tlsEnabled(false)}}},
      {"wireguard", Json{{"type", "wireguard"},
                         {"tag", "wireguard-out"},
                         {"server", "127.0.0.1"},
                         {"server_port", 1080},
                         {"system_interface", false},
                         {"gso", false},
                         {"interface_name", "wg0"},
                         {"local_address", Json::array({"10.0.0.2/32"})},
                         {"private_key", "kH1lJr4HqD0qQb0VvQ4kEj8HiH4fSu7OfJ3dXj5OmGq="},
                         {"peer_public_key", "Mt6cRy9AhB2wNq5ZkP8sLe3VdX7fGj1UoT4iHb0YnCa="},
                         {"pre_shared_key", "Vb7nEw2QsK9pZr4LcX8mTd1HgY6uJo3FaN5eWi0RqPk="},
                         {"reserved", Json::array({0, 0, 0})},
                         {"workers", 4},
                         {"mtu", 1408},
                         {"fake_packets", "1-10"},
                         {"fake_packets_size", "1-10"},
                         {"fake_packets_delay", "1-10"},
                         {"fake_packets_mode", "m4"}}},
      {"tuic", Json{{"type", "tuic"},
                    {"tag", "tuic-out"},
                    {"server", "127.0.0.1"},
                    {"server_port", 1080},
                    {"uuid", "8D2F4A6C-1B3E-4F5A-9C7D-0E2B4D6F8A1C"},
                    {"password", "amber"},
                    {"congestion_control", "cubic"},
                    {"udp_relay_mode", "native"},
                    {"udp_over_stream", false},
                    {"zero_rtt_handshake", false},
                    {"heartbeat", "10s"},
                    {"tls", tlsEnabled(true)}}},
      {"ssh", Json{{"type", "ssh"},
                   {"tag", "ssh-out"},
                   {"server", "127.0.0.1"},
                   {"server_port", 22},
                   {"user", "root"},
                   {"password", "cedar"},
                   {"private_key", ""},
                   {"private_key_passphrase", ""},
                   {"host_key", Json::array({""})},
                   {"client_version", "SSH-2.0-OpenSSH_7.4p1"}}},
  };
  return *all;
}

// The forms of the fresh credentials.
enum class Fresh {
  // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes make 6 groups, so 24
  // characters ending in "==", and 32 bytes make 11 groups, so 44 characters ending in "=".
  base64Of16,  // 16 random bytes, standard base64 (24 characters)
  base64Of32,  // 32 random bytes, standard base64 (44 characters): the WireGuard key form
  uuidLower,   // a random version-4 UUID, lower-case hexadecimal
  uuidUpper,   // the same, upper-case
  letters5,    // lower-case letters
  letters8,
  word14,  // lower-case letters, digits and underscores
  word18,  // lower-case letters and underscores
};

// One credential to replace. `templateName` must equal a name in `templates` exactly, since a row
// that matches none is silently skipped. `pointer` is the JSON pointer from the template's root,
// so "/obfs/password" reaches into the nested "obfs" object.
struct FreshField {
  const char* templateName;
  Json::json_pointer pointer;
  Fresh form;
};

// A template may have several rows, and one without rows, such as "socks", is instantiated
// unchanged. `instantiate` walks the rows in this order, so the order also decides which random
// bytes go to which field: for "hysteria2" the obfs password is drawn before the main one. A
// source with fixed output gives different values if rows are swapped.
const std::vector<FreshField>& freshFields() {
  static const auto* all = new std::vector<FreshField>{
      {"vless", Json::json_pointer("/uuid"), Fresh::uuidLower},
      {"vmess", Json::json_pointer("/uuid"), Fresh::uuidLower},
      {"trojan", Json::json_pointer("/password"), Fresh::base64Of16},
      {"hysteria", Json::json_pointer("/obfs"), Fresh::letters8},
      {"hysteria", Json::json_pointer("/auth_str"), Fresh::letters8},
      {"hysteria2", Json::json_pointer("/obfs/password"), Fresh::word14},
      {"hysteria2", Json::json_pointer("/password"), Fresh::word18},
      {"shadowsocks", Json::json_pointer("/password"), Fresh::base64Of16},
      {"wireguard", Json::json_pointer("/private_key"), Fresh::base64Of32},
      {"wireguard", Json::json_pointer("/peer_public_key"), Fresh::base64Of32},
      {"wireguard", Json::json_pointer("/pre_shared_key"), Fresh::base64Of32},
      {"tuic", Json::json_pointer("/uuid"), Fresh::uuidUpper},
      {"tuic", Json::json_pointer("/password"), Fresh::letters5},
      {"ssh", Json::json_pointer("/password"), Fresh::letters5},
  };
  return *all;
}

// The buffer starts as zeros and the source must fill its whole length, because nothing here
// reports bytes it left untouched.
std::vector<unsigned char> randomBytes(const RandomBytes& random, std::size_t n) {
  std::vector<unsigned char> out(n);
  random(out);
  return out;
}

std::string uuid(const RandomBytes& random, bool upper) {
  base::Uuid id;
  random(id);
  // The masks keep the random low bits and force the marker bits: a drawn 0xff becomes 0x4f here
  // and 0xbf in byte 8. They must run after the draw, which would overwrite them.
  id[6] = (id[6] & 0x0f) | 0x40;  // version 4
  id[8] = (id[8] & 0x3f) | 0x80;  // variant 1
  return base::uuidText(id, upper ? base::LetterCase::kUpper : base::LetterCase::kLower);
}

// `n` characters drawn evenly from `alphabet` (bytes that would bias the draw are redrawn).
std::string word(const RandomBytes& random, std::string_view alphabet, std::size_t n) {
  // The largest multiple of the alphabet's size that fits in 256, so that each character stands
  // for equally many byte values. With 26 letters, 256 % 26 is 22 and the limit 234: bytes 0 to
  // 233 give each letter 9 values, and 234 to 255 are rejected. The alphabet needs 1 to 256
  // characters: an empty one divides by zero, and a longer one makes the limit 0, so the loop
  // would never end.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  while (out.size() < n) {
    // Each round asks for `n` bytes again, even if only one character is still lacking, and drops
    // the surplus. The loop relies on the source varying: one that keeps filling 0xff never yields
    // a character here.
    for (unsigned char c : randomBytes(random, n)) {
      if (c < limit && out.size() < n) out += alphabet[c % alphabet.size()];
    }
  }
  return out;
}

// The string forms depend on what reads them. The "shadowsocks" template names the method
// 2022-blake3-aes-128-gcm, whose key is 16 bytes in base64, so changing that method to an AES-256
// one also calls for `base64Of32`.
std::string freshValue(Fresh form, const RandomBytes& random) {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  switch (form) {
    case Fresh::base64Of16:
      return base::base64Encode(randomBytes(random, 16));
    case Fresh::base64Of32:
      return base::base64Encode(randomBytes(random, 32));
    case Fresh::uuidLower:
      return uuid(random, false);
    case Fresh::uuidUpper:
      return uuid(random, true);
    case Fresh::letters5:
      return word(random, kLetters, 5);
    case Fresh::letters8:
      return word(random, kLetters, 8);
    case Fresh::word14:
      return word(random, "abcdefghijklmnopqrstuvwxyz0123456789_", 14);
    case Fresh::word18:
      return word(random, "abcdefghijklmnopqrstuvwxyz_", 18);
  }
  // Reached only by a value outside the enumerators. As the switch has no default, compilers can
  // warn when a new form lacks a case.
  return {};
}

}  // namespace

// Returns only once the whole buffer is filled. An empty buffer makes no system call. If it
// throws, the start of the buffer may already have been written, so the caller must not use the
// contents.
void systemRandomBytes(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The call may deliver fewer bytes than asked for, so each pass requests only the remainder.
    // With flags 0 it waits until the kernel's source has been initialised.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    // A signal interrupted the wait before any byte arrived, so the same request is repeated. This
    // test must precede the general one, which would turn a harmless signal into an exception.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random source");
    filled += static_cast<std::size_t>(n);
  }
}

// Derived from `templates` on the first call, so the menu and the lookups cannot disagree about
// names or order.
const std::vector<std::string>& EditorTemplates::templateNames() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string>();
    for (auto& [name, value] : templates()) out->push_back(name);
    return out;
  }();
  return *names;
}

// The match is exact and case-sensitive. Returning by value copies the whole nested document,
// which is what lets `instantiate` write into its result.
std::optional<Json> EditorTemplates::templateNamed(std::string_view name) {
  for (auto& [n, value] : templates()) {
    if (n == name) return value;
  }
  return std::nullopt;
}

std::optional<Json> EditorTemplates::instantiate(std::string_view name, const RandomBytes& random) {
  auto out = templateNamed(name);
  // An unknown name leaves before any random bytes are drawn.
  if (!out) return out;
  for (auto& field : freshFields()) {
    // `name` is a string_view, so this compares text, not pointers. Indexing by JSON pointer
    // creates a missing key instead of failing: a misspelt pointer would add a stray field and
    // leave the sample credential in place.
    if (field.templateName == name) (*out)[field.pointer] = freshValue(field.form, random);
  }
  return out;
}

// Each snippet is an object whose top-level keys belong directly in the object at the group's key
// path. That is why "utls" under "config.outbounds.tls" starts at "utls", while "tls" under
// "config.outbounds" brings the "tls" key itself. Several snippets share a key, as "websocket" and
// "grpc" do with "transport", so they describe alternatives for the same field.
const std::vector<SnippetGroup>& EditorTemplates::snippetGroups() {
  static const auto* groups = new std::vector<SnippetGroup>{
      {"config.outbounds.transport",
       {{"browser user-agent",
         Json{{"header", Json{{"user-agent",
                               "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:128.0) Gecko/20100101 "
                               "Firefox/128.0"}}}}}}},
      {"config.outbounds.tls",
       {{"fragment",
         Json{{"tls_fragment", Json{{"enabled", true}, {"size", "1-10"}, {"sleep", "1-10"}}}}},
        {"utls", Json{{"utls", utlsChrome()}}}}},
      {"config.outbounds",
       {{"multiplex",
         Json{{"multiplex",
               Json{{"enabled", true},
                    {"protocol", "smux"},
                    {"max_connections", 4},
                    {"min_streams", 4},
                    {"max_streams", 0},
                    {"padding", false},
                    {"brutal", Json{{"enabled", true}, {"up_mbps", 100}, {"down_mbps", 100}}}}}}},
        {"reality",
         Json{{"tls",
               Json{{"enabled", true},
                    {"server_name", ""},
                    {"min_version", ""},
                    {"max_version", ""},
                    {"utls", utlsChrome()},
                    {"reality", Json{{"enabled", true}, {"public_key", ""}, {"short_id", ""}}}}}}},
        {"tls",
         Json{{"tls", Json{{"enabled", true},
                           {"utls", utlsChrome()},
                           {"disable_sni", false},
                           {"insecure", false},
                           {"server_name", ""},
                           {"alpn", kEmptyArray},
                           {"min_version", ""},
                           {"max_version", ""},
                           {"tls_fragment",
                            Json{{"enabled", false}, {"size", "1-10"}, {"sleep", "1-10"}}}}}}},
        {"websocket", Json{{"transport", Json{{"type", "ws"},
                                              {"path", ""},
                                              {"headers", kEmptyObject},
                                              {"max_early_data", 0},
                                              {"early_data_header_name", ""}}}}},
        {"grpc", Json{{"transport", Json{{"type", "grpc"},
                                         {"service_name", "TunService"},
                                         {"idle_timeout", "15s"},
                                         {"ping_timeout", "15s"},
                                         {"permit_without_stream", false}}}}},
        {"quic", Json{{"transport", Json{{"type", "quic"}}}}},
        {"http", Json{{"transport", Json{{"type", "http"},
                                         {"host", kEmptyArray},
                                         {"path", ""},
                                         {"method", ""},
                                         {"headers", kEmptyObject},
                                         {"idle_timeout", "15s"},
                                         {"ping_timeout", "15s"}}}}},
        {"httpupgrade", Json{{"transport", Json{{"type", "httpupgrade"},
                                                {"host", ""},
                                                {"path", ""},
                                                {"headers", kEmptyObject}}}}}}},
  };
  return *groups;
}

// A name counts only within its group: "utls" is found under "config.outbounds.tls" but gives none
// under "config.outbounds". An unknown group ends in the same empty result as an unknown name.
std::optional<Json> EditorTemplates::snippet(std::string_view groupKeyPath, std::string_view name) {
  for (auto& group : snippetGroups()) {
    if (group.keyPath != groupKeyPath) continue;
    for (auto& [n, value] : group.snippets) {
      if (n == name) return value;
    }
  }
  return std::nullopt;
}

// The pointer refers into a map that is never deleted, so callers may keep it and must not free
// it. Null means that the path has no list, which is different from an empty list.
const std::vector<std::string>* EditorTemplates::valueList(std::string_view keyPath) {
  using List = std::vector<std::string>;
  // Declared before the map because the map's initialiser copies it for both version bounds.
  static const List tlsVersions{"", "1.0", "1.1", "1.2", "1.3"};
  // `std::less<>` lets `find` take the string_view without building a string. The lists start with
  // an empty text, except that of "config.outbounds.type". That list is kept by hand apart from
  // `templates`: "shadowtls", "direct" and "block" have no template, and the "warp" template
  // appears under its type, "custom".
  static const auto* lists = new std::map<std::string, List, std::less<>>{
      {"config.outbounds.flow", {"", "xtls-rprx-vision"}},
      {"config.outbounds.security",
       {"", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"}},
      {"config.outbounds.method",
       {"", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
        "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305"}},
      {"config.outbounds.plugin", {"", "obfs-local", "v2ray-plugin"}},
      {"config.outbounds.network", {"", "udp", "tcp"}},
      {"config.outbounds.multiplex.protocol", {"", "smux", "yamux", "h2mux"}},
      {"config.outbounds.tls.min_version", tlsVersions},
      {"config.outbounds.tls.max_version", tlsVersions},
      {"config.outbounds.tls.utls.fingerprint",
       {"", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
        "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
        "randomized"}},
      {"config.outbounds.packet_encoding", {"", "(none)", "xudp", "packetaddr"}},
      {"config.outbounds.transport.type", {"", "http", "ws", "grpc", "quic", "httpupgrade"}},
      {"config.outbounds.type",
       {"vless", "vmess", "trojan", "xray", "shadowsocks", "wireguard", "hysteria", "hysteria2",
        "tuic", "ssh", "shadowtls", "custom", "direct", "block", "socks", "http"}},
  };
  auto it = lists->find(keyPath);
  return it == lists->end() ? nullptr : &it->second;
}

// The texts must match exactly; others give none, which differs from a Json null.
std::optional<Json> EditorTemplates::simpleValue(std::string_view menuValue) {
  if (menuValue == "string") return Json("");
  if (menuValue == "num") return Json(0);
  if (menuValue == "bool") return Json(false);
  if (menuValue == "map") return Json::object();
  if (menuValue == "list") return Json::array();
  return std::nullopt;
}

}  // namespace app::features::profile::details
