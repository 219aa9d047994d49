// The app's own icons on the test display: once added, the icon theme finds every icon the store
// names for a payment type, the unknown type's card included.
#include <gtest/gtest.h>
#include <gtkmm/icontheme.h>

#include "app/core/testing/gtk_test.h"
#include "app/core/theme/app_icons.h"
#include "app/features/product/model/product_store_model.h"
#include "base/testing/test_paths.h"

namespace app::features::product {
namespace {

TEST(AppIcons, TheIconThemeFindsEveryPaymentTypeIcon) {
  ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
  core::theme::addAppIcons(std::filesystem::path(::base::testing::binaryDir()) / "data");
  core::theme::addAppIcons(std::filesystem::path(::base::testing::binaryDir()) /
                           "data");  // a second time adds nothing
  auto icons = Gtk::IconTheme::get_default();
  int added = 0;
  for (const auto& folder : icons->get_search_path())
    added += folder.find("assets/icons") != std::string::npos;
  EXPECT_EQ(added, 1);
  for (const char* type : {"alipay", "WeChat", "paypal", "apple", "apple-iap", "bank"}) {
    const std::string name = iconForPaymentType(type);
    // A lookup, not has_icon: the toolkit's has_icon does not count icons outside a theme.
    EXPECT_TRUE(icons->lookup_icon(name, 16, Gtk::IconLookupFlags(0))) << type << ": " << name;
  }
}

}  // namespace
}  // namespace app::features::product
