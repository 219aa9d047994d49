// Whether an address lies in the mainland-China network prefixes shipped with the app (the asset
// "assets/core/geoip-cn.prefixes": one CIDR a line, IPv4 or IPv6). The list is loaded on first
// use and kept for the life of the resolver; lines that are not a prefix (blank lines, comments)
// are dropped. The walk is linear over the list. Main loop thread only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/core/assets/asset_bundle.h"
#include "toolkit/async/future.h"

namespace app::core::utils {

using Uint128 = unsigned __int128;

// An address as one big-endian number.
struct ParsedIp {
  int version = 4;  // 4 or 6
  Uint128 value = 0;

  static std::optional<ParsedIp> tryParse(std::string_view text);
  bool operator==(const ParsedIp&) const = default;
};

// A network prefix: its address shifted right by the bits the prefix leaves free.
struct ParsedCidr {
  int version = 4;
  int prefixLength = 0;
  Uint128 network = 0;

  // "address/length" with the length in 0..32 (IPv4) or 0..128 (IPv6); anything else: nothing.
  static std::optional<ParsedCidr> parse(std::string_view line);
  bool contains(const ParsedIp& ip) const;
  bool operator==(const ParsedCidr&) const = default;
};

class SrsGeoIpResolver {
 public:
  static constexpr std::string_view kAsset = "assets/core/geoip-cn.prefixes";

  explicit SrsGeoIpResolver(assets::AssetBundle& bundle) : bundle_(bundle) {}
  // The process-wide resolver over the program's own bundle.
  static SrsGeoIpResolver& shared();

  // True when a prefix of the list holds `address`, false when none does, nothing when the text
  // is not an address. Fails when the list cannot be loaded (the next call tries again).
  tk::Future<std::optional<bool>> isCnIp(std::string_view address);

 private:
  void ensureLoaded();

  assets::AssetBundle& bundle_;
  std::optional<std::vector<ParsedCidr>> prefixes_;
};

}  // namespace app::core::utils
