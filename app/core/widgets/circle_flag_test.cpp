// The circular flags over the built assets: which file a code or variant names, and the flag
// drawn inside its circle and nowhere else.
#include "app/core/widgets/circle_flag.h"
#include "base/testing/test_paths.h"

#include <cairomm/surface.h>
#include <gtest/gtest.h>

namespace app::core::widgets {
namespace {

const assets::AssetBundle& flagTestAssets() {
  static const assets::AssetBundle bundle(std::filesystem::path(::base::testing::binaryDir()) /
                                          "data");
  return bundle;
}

TEST(CircleFlag, NamesTheFlagOfACodeOrItsVariant) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"DE", "assets/flags/de.svg"},
      {"de", "assets/flags/de.svg"},
      {"ir-shir", "assets/flags/ir.svg"},  // the set has no variant: the country's own flag
      {"xx", std::nullopt},
      {"", std::nullopt},
      {"../de", std::nullopt},
      {"de/../fr", std::nullopt},
      {"-de", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(circleFlagKey(flagTestAssets(), c.name), c.key) << c.name;
}

TEST(CircleFlag, DrawsTheFlagInsideItsCircleOnly) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 40, 40);
  auto cr = Cairo::Context::create(surface);
  ASSERT_TRUE(drawCircleFlag(cr, flagTestAssets(), "DE", 20, 20, 36));
  surface->flush();
  auto pixel = [&](int x, int y) {
    const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};  // r, g, b, a (premultiplied)
  };
  // Black above, red in the middle, gold below.
  const auto top = pixel(20, 6), middle = pixel(20, 20), bottom = pixel(20, 34);
  EXPECT_EQ(top[3], 255);
  EXPECT_LT(top[0] + top[1] + top[2], 60);
  EXPECT_GT(middle[0], 180);
  EXPECT_LT(middle[1], 60);
  EXPECT_GT(bottom[0], 180);
  EXPECT_GT(bottom[1], 150);
  // The square's corners stay empty: the flag is round.
  for (auto [x, y] : {std::pair{1, 1}, {38, 1}, {1, 38}, {38, 38}}) {
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  }
  EXPECT_FALSE(drawCircleFlag(cr, flagTestAssets(), "xx", 20, 20, 36));
}

}  // namespace
}  // namespace app::core::widgets
