#include "engine/option/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace engine::option {
namespace {

int family(std::string_view text) {
  if (text.empty() || text.size() > 64) return 0;
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return 6;
  return 0;
}

bool readNumber(std::string_view text, unsigned max, unsigned& out) {
  if (text.empty() || text.size() > 5) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out <= max;
}

}  // namespace

bool isIpAddress(std::string_view text) { return family(text) != 0; }

bool isIpPrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  int f = family(text.substr(0, slash));
  if (f == 0) return false;
  unsigned bits = 0;
  return readNumber(text.substr(slash + 1), f == 4 ? 32 : 128, bits);
}

bool isIpAddressOrPrefix(std::string_view text) { return isIpAddress(text) || isIpPrefix(text); }

bool isPortRange(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto lo = text.substr(0, colon), hi = text.substr(colon + 1);
  if (lo.empty() && hi.empty()) return false;
  unsigned a = 0, b = 65535;
  if (!lo.empty() && !readNumber(lo, 65535, a)) return false;
  if (!hi.empty() && !readNumber(hi, 65535, b)) return false;
  return a <= b;
}

bool isPort(std::string_view text) {
  unsigned n = 0;
  return readNumber(text, 65535, n) && n > 0;
}

}  // namespace engine::option
