#include "app/utils/region.h"

#include "app/gen/strings.h"

namespace app::utils {

namespace {
constexpr std::array<std::string_view, 8> kNames = {"ir", "cn", "ru", "af",
                                                    "id", "tr", "br", "other"};
}

std::string_view name(Region region) { return kNames[static_cast<std::size_t>(region)]; }

std::optional<Region> regionFromName(std::string_view text) {
  for (Region r : kAllRegions) {
    if (name(r) == text) return r;
  }
  return std::nullopt;
}

std::string present(Region region, const app::gen::Translations& t) {
  const auto& regions = t.settings().general().regions();
  switch (region) {
    case Region::ir:
      return regions.ir();
    case Region::cn:
      return regions.cn();
    case Region::ru:
      return regions.ru();
    case Region::af:
      return regions.af();
    case Region::id:
      return regions.id();
    case Region::tr:
      return regions.tr();
    case Region::br:
      return regions.br();
    case Region::other:
      return regions.other();
  }
  return regions.other();
}

}  // namespace app::utils
