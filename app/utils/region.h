// The user's region for routing rules, stored by its name in the options, and a region paired
// with a locale as the intro page chooses them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/localization/app_locale.h"

namespace app::gen {
class Translations;
}

namespace app::utils {

enum class Region { ir, cn, ru, af, id, tr, br, other };

inline constexpr std::array<Region, 8> kAllRegions = {Region::ir, Region::cn,   Region::ru,
                                                      Region::af, Region::id,   Region::tr,
                                                      Region::br, Region::other};

std::string_view name(Region region);
std::optional<Region> regionFromName(std::string_view name);
// The label of settings.general.regions.<name>.
std::string present(Region region, const app::gen::Translations& t);

struct RegionLocale {
  Region region;
  core::localization::AppLocale locale;
  bool operator==(const RegionLocale&) const = default;
};

}  // namespace app::utils
