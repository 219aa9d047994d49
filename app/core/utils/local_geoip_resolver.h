// The record of an address in the geo-IP database shipped with the app (the asset
// "assets/core/geoip.db", MaxMind DB format). The database is opened on first use and kept for
// the life of the resolver; a failed open leaves nothing open, so the next call tries again.
// `lookup` never fails: every problem gives nothing. Main loop thread only.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/core/assets/asset_bundle.h"
#include "toolkit/async/future.h"

namespace app::core::utils {

class LocalGeoIpResolver {
 public:
  static constexpr std::string_view kAsset = "assets/core/geoip.db";

  explicit LocalGeoIpResolver(assets::AssetBundle& bundle);
  ~LocalGeoIpResolver();
  LocalGeoIpResolver(const LocalGeoIpResolver&) = delete;
  LocalGeoIpResolver& operator=(const LocalGeoIpResolver&) = delete;

  // The process-wide resolver over the program's own bundle.
  static LocalGeoIpResolver& shared();

  // The record of the network holding `address` when it is a map ("country", "continent", ...),
  // or nothing: not an address, not in the database, or the database unreadable.
  tk::Future<std::optional<nlohmann::json>> lookup(std::string_view address);

 private:
  struct Database;
  bool ensureDb();

  assets::AssetBundle& bundle_;
  std::unique_ptr<Database> db_;
};

}  // namespace app::core::utils
