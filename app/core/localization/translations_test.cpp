#include "app/core/localization/translations.h"

#include <gtest/gtest.h>

#include <set>

namespace app::core::localization {
namespace {

std::string plainTranslation(const Translations& t, std::string_view key) {
  auto v = t[key];
  if (!v || !std::holds_alternative<std::string>(*v))
    return "<not plain: " + std::string(key) + ">";
  return std::get<std::string>(*v);
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(EnglishTable, HoldsEveryKeyWithItsKind) {
  Translations t;
  const LocaleTable& table = t.localeTable();
  ASSERT_EQ(table.entries.size(), 443u);
  int plainCount = 0, paramCount = 0, richCount = 0;
  std::set<std::string_view> keys;
  for (const TextEntry& e : table.entries) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    auto v = t[e.key];
    ASSERT_TRUE(v.has_value()) << e.key;
    switch (e.kind) {
      case EntryKind::kPlain:
        ++plainCount;
        EXPECT_TRUE(std::holds_alternative<std::string>(*v)) << e.key;
        EXPECT_FALSE(std::get<std::string>(*v).empty()) << e.key;
        break;
      case EntryKind::kParameterised:
        ++paramCount;
        EXPECT_TRUE(std::holds_alternative<ParameterisedText>(*v)) << e.key;
        break;
      case EntryKind::kRich:
        ++richCount;
        EXPECT_TRUE(std::holds_alternative<RichText>(*v)) << e.key;
        break;
    }
  }
  EXPECT_EQ(plainCount, 419);
  EXPECT_EQ(paramCount, 22);
  EXPECT_EQ(richCount, 2);
  // The first and last keys of each half of the tree, in table order.
  EXPECT_EQ(table.entries.front().key, "general.appTitle");
  EXPECT_EQ(table.entries.back().key, "window.remember");
}

TEST(EnglishTable, TextsByKey) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"general.appTitle", "Vexlane"},
      {"general.sortBy", "Sort by"},
      {"general.openAppSettings", "Open App Settings"},
      {"general.toggle.enabled", "Enabled"},
      {"general.notSet", "Not Set"},
      {"intro.start", "Start"},
      {"client.accoundBanned", "Account has been disabled, please contact the administrator"},
      {"client.sessionInvalidtryagain", "Failed to keep the session alive, please try again later"},
      {"client.unsupportrequest", "Unsupported request"},
      {"client.balanceLabel", "Balance (RMB)"},
      {"store.purchaseProcessing", "Processing order\u2026"},
      {"stats.totalTransferred", "Total Transferred"},
      {"profile.delete.confirmationMsg", "Delete Profile Permanently?"},
      {"profile.add.qrScanner.permissionRequest", "Permission to camera to scan QR Code"},
      {"proxies.delaySemantics.testing", "Delay: Testing..."},
      {"logs.shareCoreLogs", "Share Core Logs"},
      {"settings.general.locale", "Language"},
      {"settings.general.regions.tr", "Türkiye (tr) 🇹🇷"},
      {"settings.general.regions.other", "Other"},
      {"settings.geoAssets.missingGeoAssetsMsg",
       "Selected Routing Assets' files are missing. Either download them or choose existing ones"},
      {"about.termsAndConditions", "Terms and Conditions"},
      {"appUpdate.updateMsg",
       "A new version of Vexlane is available. Would you like to update now?"},
      {"tray.status.disconnecting", "Disconnecting"},
      {"failure.unexpected", "Unexpected Error"},
      {"failure.clash.unexpected", "Unexpected Error"},
      {"failure.profiles.unexpected", "Unexpected Error"},
      {"failure.geoAssets.unexpected", "Unexpected Error"},
      {"failure.connection.badCertificate", "Bad Certificate"},
      {"play.title", "Vexlane (Preview)"},
      {"connection.reconnectMsg", "Reconnecting for taking into account the changes..."},
      {"config.useXrayCoreWhenPossible.Label", "Use Xray-core When Possible"},
      {"config.shortServiceModes.tunService", "Tun Service"},
      {"config.warpDetourModes.inbound", "Detour WARP Through Proxies"},
      {"config.warpDetourModes.outbound", "Detour Proxies Through WARP"},
      {"window.close", "Exit"},
  };
  Translations t;
  for (const auto& [key, text] : cases) EXPECT_EQ(plainTranslation(t, key), text) << key;
}

TEST(EnglishTable, LookupMissesAnythingButAKey) {
  Translations t;
  for (std::string_view key :
       {"settings.general", "", "play", "client.accountDisabled", "client.sessionInvalidTryAgain",
        "config.useXrayCoreWhenPossible.label", "settings.general.locale ", "general.appTitle.x"}) {
    EXPECT_FALSE(t[key].has_value()) << "'" << key << "'";
  }
}

TEST(EnglishTable, DescribedTexts) {
  Translations t;
  std::string home = plainTranslation(t, "home.emptyProfilesMsg");
  const std::string lead = "Sign in to get started\u2014don't have an account? Please [register](";
  const std::string tail = "/auth/register) for a new one.";
  ASSERT_GE(home.size(), lead.size() + tail.size());
  EXPECT_EQ(home.substr(0, lead.size()), lead);
  EXPECT_EQ(home.substr(home.size() - tail.size()), tail);
  EXPECT_NE(home.find("(https://"), std::string::npos);

  std::string shortDescription = plainTranslation(t, "play.short_description");
  EXPECT_EQ(std::count(shortDescription.begin(), shortDescription.end(), ','), 9);
  EXPECT_EQ(shortDescription.substr(0, 11), "Auto, SSH, ");

  std::string full = plainTranslation(t, "play.full_description");
  EXPECT_EQ(codePoints(full), 1538u);
  EXPECT_EQ(full.substr(0, 7), "Vexlane");
  EXPECT_NE(full.find("\n\n"), std::string::npos);
  EXPECT_NE(full.find("Hystria2"), std::string::npos);
}

TEST(EnglishTable, TypedAccessorsMatchTheLookup) {
  Translations t;
  EXPECT_EQ(t.settings().general().locale(), "Language");
  EXPECT_EQ(t.profile().delete_().buttonTxt(), "Delete");
  EXPECT_EQ(t.config().useXrayCoreWhenPossible().Label(), "Use Xray-core When Possible");
  EXPECT_EQ(t.appUpdate().updateMsg(), plainTranslation(t, "appUpdate.updateMsg"));
  // Groups are kept once created.
  EXPECT_EQ(&t.settings().general(), &t.settings().general());

  const std::tuple<std::string, std::string> cases[] = {
      {t.proxies().delaySemantics().result(120), "Delay: 120ms"},
      {t.client().loginSuccess("a@b.c"), "Signed in as a@b.c"},
      {t.store().priceLabel("12.5"), "\u00a512.5"},
      {t.store().durationDays(30), "30 days"},
      {t.store().levelLabel(-1), "Level -1"},
      {t.store().speedLimitLabel(1000000), "1000000 Mbps"},
      {t.profile().activeProfileNameSemanticLabel("Work"), "Active Profile Name: \"Work\"."},
      {t.profile().nonActiveProfileBtnSemanticLabel("Home"), "Select \"Home\" as Active Profile"},
      {t.profile().subscription().remainingDuration("\xE2\x88\x9E"), "\xE2\x88\x9E Days Remaining"},
      {t.profile().subscription().remainingTrafficSemanticLabel("1GiB", "2GiB"),
       "1GiB of 2GiB Traffic Consumed"},
      {t.profile().update().namedSuccessMsg("P"), "\"P\" Updated Successfully"},
      {t.profile().update().namedFailureMsg("P"), "Failed to Update \"P\""},
      {t.failure().clash().core("boom"), "Clash Error boom"},
      {t.settings().geoAssets().version("v1"), "Version v1"},
      // Nothing is escaped or trimmed.
      {t.client().subscriptionName(" {x} "), "Subscription name:  {x} "},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  auto fn = std::get<ParameterisedText>(*t["profile.subscription.remainingTrafficSemanticLabel"]);
  EXPECT_EQ(fn({{"consumed", "1GiB"}, {"total", "2GiB"}}).value(),
            t.profile().subscription().remainingTrafficSemanticLabel("1GiB", "2GiB"));
  auto delay = std::get<ParameterisedText>(*t["proxies.delaySemantics.result"]);
  EXPECT_EQ(delay({{"delay", 120}}).value(), "Delay: 120ms");
  auto missing = fn({{"consumed", "1GiB"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("total"), std::string::npos);
}

TEST(EnglishTable, RichTextsCallTheirBuilders) {
  Translations t;
  int calls = 0;
  SpanBuilder tap = [&](std::string_view label) {
    ++calls;
    return TextSpan{"<" + std::string(label) + ">", [] {}};
  };
  auto spans = t.intro().termsAndPolicyCaution(tap);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].text, "By Continuing You Agree With ");
  EXPECT_FALSE(spans[0].onTap);
  EXPECT_EQ(spans[1].text, "<Terms and Conditions>");
  EXPECT_TRUE(spans[1].onTap);
  EXPECT_EQ(calls, 1);

  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return SpanBuilder([&order, name](std::string_view label) {
      order.push_back(name);
      return TextSpan{std::string(label), {}};
    });
  };
  auto warp = t.config().warpConsent().description(record("tos"), record("privacy"));
  std::string joined;
  for (const auto& s : warp) joined += s.text;
  EXPECT_EQ(joined,
            "Cloudflare WARP is a Free WireGuard VPN Provider. By enabling this option you are "
            "agreeing to the Cloudflare WARP's Terms of Service and Privacy Policy.");
  EXPECT_EQ(warp.size(), 5u);
  EXPECT_EQ(order, (std::vector<std::string>{"tos", "privacy"}));

  auto byKey = std::get<RichText>(*t["config.warpConsent.description"]);
  order.clear();
  EXPECT_FALSE(byKey({{"tos", record("tos")}}).has_value());
  EXPECT_TRUE(order.empty()) << "no builder runs when one is missing";
  auto both = byKey({{"tos", record("tos")}, {"privacy", record("privacy")}});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 5u);
}

TEST(LocaleBuild, EnglishAlwaysAndOthersOnlyOnceTheirTableIsAvailable) {
  auto a = build(AppLocale::en);
  auto b = build(AppLocale::en);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->general().appTitle(), (*b)->general().appTitle());
  EXPECT_TRUE(buildSync(AppLocale::en).has_value());

  for (AppLocale locale : kAllLocales) {
    if (locale == AppLocale::en) continue;
    if (app::gen::hasGeneratedTable(locale)) {
      ASSERT_TRUE(build(locale).has_value());
      EXPECT_TRUE(buildSync(locale).has_value());
      EXPECT_EQ(plainTranslation(*buildSync(locale).value(), "general.appTitle"), "Vexlane");
    } else {
      auto r = build(locale);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(toString(locale)), std::string::npos);
      EXPECT_FALSE(buildSync(locale).has_value());
      EXPECT_FALSE(isLoaded(locale));
    }
  }
}

}  // namespace
}  // namespace app::core::localization
