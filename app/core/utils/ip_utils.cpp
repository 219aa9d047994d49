#include "app/core/utils/ip_utils.h"

#include <arpa/inet.h>

#include <vector>

namespace app::core::utils {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.version = 4;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.version = 6;
    return address;
  }
  return std::nullopt;
}

std::string obscureIp(std::string_view ip) {
  if (ip.find('.') != std::string_view::npos) {
    const auto parts = split(ip, '.');
    return std::string(parts.front()) + ".*.*." + std::string(parts.back());
  }
  if (ip.find(':') != std::string_view::npos) {
    const auto parts = split(ip, ':');
    std::string out(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) out += ":" + std::string(parts[i].size(), '*');
    return out;
  }
  return "*.*.*.*";
}

}  // namespace app::core::utils
