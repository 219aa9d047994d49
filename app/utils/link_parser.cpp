#include "app/utils/link_parser.h"

#include <array>
#include <cstdint>
#include <vector>

#include "app/utils/uri.h"
#include "app/utils/validators.h"
#include "base/percent_encoding.h"

namespace app::utils {

namespace {

// Length of a UTF-8 white-space character at the start (or, with `back`, the end) of `s`, or 0.
std::size_t spaceAt(std::string_view s, bool back) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                    "\xE3\x80\x80", "\xEF\xBB\xBF"};
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMultiByte) {
    if (back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  // U+2000 to U+200A
  if (s.size() >= 3) {
    std::string_view t = back ? s.substr(s.size() - 3) : s.substr(0, 3);
    if (t[0] == '\xE2' && t[1] == '\x80' && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8A) {
      return 3;
    }
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80                   ? 1
                      : (c >= 0xC2 && c <= 0xDF) ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0, count = 0, padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
      continue;
    else if (c == '=') {
      ++padding;
      continue;
    } else {
      return std::nullopt;
    }
    if (padding) return std::nullopt;  // data after padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (count % 4 == 1 || padding > 2) return std::nullopt;
  if (padding && (count + padding) % 4 != 0) return std::nullopt;
  return out;
}

struct ProtocolName {
  std::string_view scheme;
  std::string_view name;
};

constexpr std::array<ProtocolName, 13> kProtocols = {{
    {"ss", "Shadowsocks"},
    {"ssconf", "Shadowsocks"},
    {"vmess", "VMess"},
    {"vless", "VLESS"},
    {"trojan", "Trojan"},
    {"tuic", "TUIC"},
    {"hy2", "Hysteria2"},
    {"hysteria2", "Hysteria2"},
    {"hy", "Hysteria"},
    {"hysteria", "Hysteria"},
    {"ssh", "SSH"},
    {"wg", "WireGuard"},
    {"warp", "Warp"},
}};

std::optional<std::string_view> protocolName(std::string_view scheme) {
  for (const ProtocolName& p : kProtocols) {
    if (p.scheme == scheme) return p.name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeBase64Text(std::string_view text) {
  std::optional<std::string> decoded = decodeBase64(text);
  if (!decoded || !validUtf8(*decoded)) return std::nullopt;
  return decoded;
}

std::string safeDecodeBase64(std::string_view text) {
  return decodeBase64Text(text).value_or(std::string(text));
}

std::expected<std::optional<ProfileLink>, std::string> LinkParser::parse(std::string_view text) {
  auto link = simple(text);
  if (!link) return link;
  if (*link) return link;
  return deep(text);
}

std::expected<std::optional<ProfileLink>, std::string> LinkParser::simple(std::string_view text) {
  if (!isUrl(text)) return std::optional<ProfileLink>();
  auto uri = parseUri(trim(text));
  if (!uri) return std::unexpected(uri.error());
  return std::optional<ProfileLink>(
      ProfileLink{uri->queryParameter("name").value_or(""), uri->toString()});
}

std::optional<ProfileLink> LinkParser::deep(std::string_view text) {
  auto uri = parseUri(trim(text));
  if (!uri || uri->scheme.empty() || !uri->hasAuthority()) return std::nullopt;
  const std::string authority = uri->authority();
  bool accepted =
      ((uri->scheme == "clash" || uri->scheme == "clashmeta") && authority == "install-config") ||
      (uri->scheme == "sing-box" && authority == "import-remote-profile");
  if (!accepted) return std::nullopt;
  std::optional<std::string> url = uri->queryParameter("url");
  if (!url) return std::nullopt;
  return ProfileLink{uri->queryParameter("name").value_or(""), *url};
}

std::expected<ProfileContent, std::string> LinkParser::protocol(
    std::string_view content, const ProfileHeaderNameReader& headerName) {
  std::string decoded = safeDecodeBase64(content);
  std::optional<std::string> name;
  std::string_view rest = decoded;
  while (!name) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Content written with CRLF line ends names its links like content written with LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto uri = parseUri(line)) {
      if (std::optional<std::string_view> known = protocolName(uri->scheme)) {
        if (uri->fragment && uri->scheme != "vmess") {
          std::string_view fragment = *uri->fragment;
          fragment = fragment.substr(0, fragment.find("&&detour"));
          name = base::percentDecode(fragment).value_or(std::string(fragment));
        } else {
          name = std::string(*known);
        }
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (headerName) {
    auto fromHeaders = headerName(content);
    if (!fromHeaders) return std::unexpected(fromHeaders.error());
    if (!fromHeaders->empty() && *fromHeaders != "Remote Profile") name = *fromHeaders;
  }
  return ProfileContent{decoded, name.value_or("Unknown")};
}

std::string LinkParser::generateSubShareLink(std::string_view url, std::string_view name) {
  auto uri = parseUri(url);
  if (!uri) return {};
  // A shared link never carries the owner's credentials; a default port is left out.
  uri->userInfo.reset();
  if ((uri->scheme == "http" && uri->port == 80u) ||
      (uri->scheme == "https" && uri->port == 443u)) {
    uri->port.reset();
  }
  uri->fragment = encodeFragment(name);
  return uri->toString();
}

}  // namespace app::utils
