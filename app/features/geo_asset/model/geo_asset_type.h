// The two kinds of geo asset, stored by name in the column `type` of the database table
// `geo_asset_entries`; the text form is "GeoAssetType.geoip".
#pragma once

#include <array>

#include "app/core/model/enum_table.h"

namespace app::features::geo_asset {

enum class GeoAssetType { geoip, geosite };

}  // namespace app::features::geo_asset

namespace app::core::model {
template <>
struct EnumTable<features::geo_asset::GeoAssetType> {
  using M = features::geo_asset::GeoAssetType;
  static constexpr std::string_view typeName = "GeoAssetType";
  static constexpr std::array<EnumMember<M>, 2> members = {
      {{M::geoip, "geoip", "geoip"}, {M::geosite, "geosite", "geosite"}}};
};
}  // namespace app::core::model
