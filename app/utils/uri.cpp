#include "app/utils/uri.h"

#include <cctype>
#include <string>

namespace app::utils {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Escapes are checked; a lone "%" is an error.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Writes `s` with every byte outside `allowed` (and outside existing escapes) percent-encoded.
template <typename Allowed>
std::string encodeExcept(std::string_view s, Allowed allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == '%' || allowed(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool pchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

}  // namespace

std::expected<std::string, std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected("invalid percent-encoding in \"" + std::string(s) + "\"");
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string encodeFragment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (pchar(static_cast<char>(c)) || c == '/' || c == '?') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<Uri, std::string> parseUri(std::string_view text) {
  if (hasControl(text)) return std::unexpected("invalid character in URI");
  Uri uri;
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":" before any "/", "?" or "#".
  std::size_t colon = rest.find(':');
  std::size_t stop = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop) &&
      colon > 0) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = isAlpha(scheme[0]);
    for (char c : scheme) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return std::unexpected("invalid scheme in URI");
    for (char c : scheme)
      uri.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(colon + 1);
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    uri.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    uri.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      uri.userInfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (host.starts_with('[')) {
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid IPv6 host in URI");
      for (char c : host.substr(1, close - 1)) {
        if (!isHex(c) && c != ':' && c != '.') return std::unexpected("invalid IPv6 host in URI");
      }
      std::string_view after = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::unexpected("invalid character after IPv6 host in URI");
        port = after.substr(1);
      }
    } else if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    std::string lowered;
    for (char c : host) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!(host.starts_with('[')) &&
          !(isUnreserved(c) || isSubDelim(c) || c == '%' || u >= 0x80)) {
        return std::unexpected("invalid character in host of URI");
      }
      lowered += static_cast<char>(std::tolower(u));
    }
    if (!validEscapes(host)) return std::unexpected("invalid percent-encoding in host of URI");
    uri.host = lowered;
    if (port && !port->empty()) {
      unsigned value = 0;
      for (char c : *port) {
        if (!isDigit(c)) return std::unexpected("invalid port in URI");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::unexpected("invalid port in URI");
      }
      uri.port = value;
    }
    if (uri.userInfo && !validEscapes(*uri.userInfo)) {
      return std::unexpected("invalid percent-encoding in user information of URI");
    }
  }
  uri.path = std::string(rest);
  if (!validEscapes(uri.path) || (uri.query && !validEscapes(*uri.query)) ||
      (uri.fragment && !validEscapes(*uri.fragment))) {
    return std::unexpected("invalid percent-encoding in URI");
  }
  return uri;
}

std::string Uri::authority() const {
  if (!host) return {};
  std::string out;
  if (userInfo) out += *userInfo + "@";
  out += *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<std::string> Uri::queryParameter(std::string_view name) const {
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  std::string_view q = *query;
  while (true) {
    std::size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    std::size_t eq = item.find('=');
    auto key = percentDecode(item.substr(0, eq), true);
    if (key && !item.empty() && *key == name) {
      auto value = percentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1), true);
      if (value) found = *value;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return found;
}

std::string Uri::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (host) {
    out += "//";
    if (userInfo)
      out += encodeExcept(*userInfo,
                          [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }) +
             "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += encodeExcept(path, [](char c) { return pchar(c) || c == '/'; });
  if (query)
    out += "?" + encodeExcept(*query, [](char c) { return pchar(c) || c == '/' || c == '?'; });
  if (fragment)
    out += "#" + encodeExcept(*fragment, [](char c) { return pchar(c) || c == '/' || c == '?'; });
  return out;
}

}  // namespace app::utils
