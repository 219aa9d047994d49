#include "app/core/utils/srs_geoip_resolver.h"

#include <charconv>

#include "app/core/utils/ip_utils.h"
#include "base/text.h"

namespace app::core::utils {

namespace {

Uint128 bytesToBigInt(const IpAddress& address) {
  Uint128 value = 0;
  for (std::size_t i = 0; i < address.size(); ++i) value = (value << 8) | address.bytes[i];
  return value;
}

int bitsOf(int version) { return version == 4 ? 32 : 128; }

}  // namespace

std::optional<ParsedIp> ParsedIp::tryParse(std::string_view text) {
  const auto address = parseIpAddress(text);
  if (!address) return std::nullopt;
  return ParsedIp{address->version, bytesToBigInt(*address)};
}

std::optional<ParsedCidr> ParsedCidr::parse(std::string_view line) {
  const auto slash = line.find('/');
  if (slash == std::string_view::npos || line.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto lengthText = line.substr(slash + 1);
  int length = 0;
  const auto [end, ec] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (ec != std::errc{} || end != lengthText.data() + lengthText.size()) return std::nullopt;
  const auto address = parseIpAddress(line.substr(0, slash));
  if (!address) return std::nullopt;
  const int bits = bitsOf(address->version);
  // A length beyond the address's width would shift by the full width or more.
  if (length < 0 || length > bits) return std::nullopt;
  const int shift = bits - length;
  const Uint128 value = bytesToBigInt(*address);
  return ParsedCidr{address->version, length, shift >= 128 ? Uint128{0} : value >> shift};
}

bool ParsedCidr::contains(const ParsedIp& ip) const {
  if (ip.version != version) return false;
  const int shift = bitsOf(version) - prefixLength;
  return (shift >= 128 ? Uint128{0} : ip.value >> shift) == network;
}

SrsGeoIpResolver& SrsGeoIpResolver::shared() {
  static auto* resolver = new SrsGeoIpResolver(assets::AssetBundle::main());
  return *resolver;
}

void SrsGeoIpResolver::ensureLoaded() {
  if (prefixes_) return;
  const std::string& text = bundle_.loadString(kAsset);
  std::vector<ParsedCidr> list;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto line = base::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      if (auto cidr = ParsedCidr::parse(line)) list.push_back(*cidr);
    }
    start = end + 1;
  }
  prefixes_ = std::move(list);
}

tk::Future<std::optional<bool>> SrsGeoIpResolver::isCnIp(std::string_view address) {
  try {
    ensureLoaded();
  } catch (...) {
    return tk::makeErrorFuture<std::optional<bool>>(std::current_exception());
  }
  const auto ip = ParsedIp::tryParse(address);
  if (!ip) return tk::makeValueFuture<std::optional<bool>>(std::nullopt);
  for (const auto& prefix : *prefixes_) {
    if (prefix.contains(*ip)) return tk::makeValueFuture<std::optional<bool>>(true);
  }
  return tk::makeValueFuture<std::optional<bool>>(false);
}

}  // namespace app::core::utils
