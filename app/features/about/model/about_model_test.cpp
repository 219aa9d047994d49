/*
 * Checks the about screen's rules with tables of cases and no display: which parts show for which
 * services, what each update state does to the row and the message, and how the local addresses
 * are spelled. The expected texts come from the same translations object the functions are given,
 * so a reworded translation does not break them.
 */
#include "app/features/about/model/about_model.h"

#include <gtest/gtest.h>

namespace app::features::about {
namespace {

using app_update::AppUpdateState;
using Kind = AppUpdateState::Kind;

// Cases built from this differ in the release alone, so a changed update row can have no other
// cause.
core::app_info::AppInfoEntity aboutAppInfo(core::app_info::Release release) {
  core::app_info::AppInfoEntity info;
  info.version = "2.4.1";
  info.buildNumber = "77";
  info.release = release;
  return info;
}

TEST(AboutModel, WhatThePageShowsFollowsItsServices) {
  const core::localization::Translations t;
  const auto general = aboutAppInfo(core::app_info::Release::general);
  const auto other = aboutAppInfo(core::app_info::Release::googlePlay);
  struct Case {
    const char* what;
    std::optional<core::app_info::AppInfoEntity> appInfo;
    bool hasUpdates;
    const char* email;
    const char* wechat;
    bool wechatButton;
    std::optional<std::string> mailLink;
    bool updateRow;
  };
  // The last two cases keep the update service on, so it is the release, or the lack of app
  // information, that hides the row.
  const Case cases[] = {
      {"everything", general, true, "help@example.test", "https://weixin.example/a", true,
       "mailto:help@example.test", true},
      {"no contacts", general, true, "", "", false, std::nullopt, true},
      {"no update service", general, false, "", "", false, std::nullopt, false},
      {"another release", other, true, "", "", false, std::nullopt, false},
      {"no app information", std::nullopt, true, "", "", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const AboutView view = aboutView(c.appInfo, c.hasUpdates, c.email, c.wechat, t);
    EXPECT_EQ(view.wechatButton, c.wechatButton) << c.what;
    EXPECT_EQ(view.mailLink, c.mailLink) << c.what;
    EXPECT_EQ(view.updateRow, c.updateRow) << c.what;
    // With no app information the expected text is the translated word and its trailing space.
    const std::string version = c.appInfo ? c.appInfo->presentVersion() : "";
    EXPECT_EQ(view.versionText, t.about().version() + " " + version) << c.what;
  }
}

TEST(AboutModel, TheUpdateRowAndTheMessageAfterAManualCheck) {
  const core::localization::Translations t;
  const UpdateCheckMessage none{t.appUpdate().notAvailableMsg(), false};
  const UpdateCheckMessage failed{t.failure().unexpected(), true};
  struct Case {
    Kind kind;
    const char* face;
    std::optional<UpdateCheckMessage> message;
  };
  // The states are made from a kind alone, so the error case expects the general "unexpected" text
  // rather than a failure's own title.
  const Case cases[] = {
      {Kind::initial, "idle", std::nullopt},   {Kind::checking, "checking", std::nullopt},
      {Kind::available, "idle", std::nullopt}, {Kind::required, "idle", std::nullopt},
      {Kind::deferred, "idle", std::nullopt},  {Kind::ignored, "idle", std::nullopt},
      {Kind::error, "idle", failed},           {Kind::unavailable, "idle", none},
      {Kind::notAvailable, "idle", none},
  };
  for (const auto& c : cases) {
    const AppUpdateState state = AppUpdateState::of(c.kind);
    EXPECT_EQ(updateRowFace(state), c.face) << static_cast<int>(c.kind);
    // Compares the text and the error flag together, and an empty optional equals only another
    // empty one.
    EXPECT_EQ(updateCheckMessage(state, t), c.message) << static_cast<int>(c.kind);
  }
}

TEST(AboutModel, LocalAddresses) {
  EXPECT_EQ(mixedAddress(2334), "socks5://127.0.0.1:2334");
  EXPECT_EQ(tproxyAddress(7895), "tproxy://127.0.0.1:7895");
}

}  // namespace
}  // namespace app::features::about
