// The WARP consent dialog on the test display (Xvfb): its links open the terms and privacy pages,
// Agree answers true and Decline false. The screenshot goes to the build's artifacts/options
// folder.
#include "app/features/config_option/view/warp_options_widgets.h"

#include <gtest/gtest.h>

#include "app/core/testing/screenshot.h"
#include "toolkit/testing/display.h"

namespace app::features::config_option {
namespace {

void drain() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

template <class T>
std::optional<T> answer(const tk::Future<std::optional<T>>& f) {
  drain();
  EXPECT_TRUE(f.isReady());
  return f.isReady() ? f.value() : std::nullopt;
}

class WarpConsentDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
    Gtk::Main::init_gtkmm_internals();
    t = core::localization::buildSync(core::localization::AppLocale::en).value();
  }
  void TearDown() override { drain(); }
  std::unique_ptr<core::localization::Translations> t;
};

TEST_F(WarpConsentDialogTest, LinksOpenTheirPagesAndButtonsAnswer) {
  std::vector<std::string> opened;
  WarpLicenseAgreementModal::Links links{"http://127.0.0.1:9/application/terms/",
                                         "http://127.0.0.1:9/application/privacypolicy/",
                                         [&](const std::string& url) { opened.push_back(url); }};
  auto agreed = WarpLicenseAgreementModal::show(nullptr, *t, links);
  WarpLicenseAgreementModal* modal = nullptr;
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<WarpLicenseAgreementModal*>(w); d && d->get_visible()) modal = d;
  }
  ASSERT_NE(modal, nullptr);
  EXPECT_EQ(modal->get_title(), "Cloudflare WARP Consent");
  EXPECT_NE(modal->description().get_text().raw().find("Terms of Service"), std::string::npos);
  drain();
  ::app::core::testing::writeScreenshot(*modal, "options", "warp_consent_dialog");
  for (const char* link : {"span:0", "span:1"}) {
    gboolean handled = FALSE;
    g_signal_emit_by_name(modal->description().gobj(), "activate-link", link, &handled);
    EXPECT_TRUE(handled);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{links.termsUrl, links.privacyUrl}));
  modal->agreeButton()->clicked();
  EXPECT_EQ(answer(agreed), true);

  auto declined = WarpLicenseAgreementModal::show(nullptr, *t, links);
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<WarpLicenseAgreementModal*>(w); d && d->get_visible()) modal = d;
  }
  modal->declineButton()->clicked();
  EXPECT_EQ(answer(declined), false);
}

}  // namespace
}  // namespace app::features::config_option
