#include "tarnwick-core/config/ip_text.h"

#include <arpa/inet.h>

#include <charconv>

namespace tarnwick::config {

std::optional<std::string> CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, out, sizeof out));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET6, buf, out, sizeof out));
  }
  return std::nullopt;
}

bool IsIPText(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return CanonicalIP(text).has_value();
}

hcommon::Status ParsePrefix(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return hcommon::fail("invalid address prefix \"" + std::string(text) + "\": " + why);
  };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no prefix length");
  std::string address(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  unsigned char buf[16];
  int maxBits = 0;
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return fail("not an IP address");
  }
  int bits = -1;
  auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || ec != std::errc() || ptr != bitsText.data() + bitsText.size() ||
      bits < 0 || bits > maxBits || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return fail("bad prefix length");
  }
  return {};
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = text.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), std::string(port)};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos ||
      text.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

}  // namespace tarnwick::config
