#include "app/features/profile/notifier/profiles_overview_notifier.h"

#include <gtest/gtest.h>

#include "app/features/profile/view/add_warp_profile.h"
#include "app/features/profile/testing/profile_test_store.h"
#include "toolkit/prefs/preferences.h"

namespace app::features::profile::overview {
namespace {

using profile::testing::await;
using profile::testing::settled;
using Json = nlohmann::ordered_json;

class ProfilesOverviewTest : public ::testing::Test, public profile::testing::ProfileTestStore {
 protected:
  ProfilesOverviewTest()
      : container({profileRepositoryProvider.overrideWithValue(
                       std::shared_ptr<ProfileRepository>(&repo, [](ProfileRepository*) {})),
                   profileClipboardProvider.overrideWithValue([this](const std::string& text) {
                     clipboard = text;
                     return tk::makeReadyFuture();
                   })}) {}

  std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto& list = container.read(profilesOverviewListProvider);
    if (const auto* v = list.valueOrNull(); v != nullptr && *v) {
      for (auto& p : **v) out.push_back(p.name());
    }
    return out;
  }
  void watch() {
    sub = container.listen(profilesOverviewListProvider, [](auto*, auto&) {});
    ASSERT_TRUE(
        tk::runUntil([&] { return !container.read(profilesOverviewListProvider).isLoading(); }));
  }
  // The failure a card operation answered, or null for a success.
  ProfileFailurePtr failureOf(tk::Future<ProfileResult<tk::Unit>> f) {
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_FALSE(f.hasError());
    const auto& r = f.value();
    return r ? nullptr : r.error();
  }

  tk::state::Container container;
  tk::Subscription sub;
  std::string clipboard = "untouched";
};

TEST_F(ProfilesOverviewTest, TheListFollowsTheSortAndTheTable) {
  addServed("/b", "Beta");
  addServed("/a", "alpha");
  addServed("/c", "Gamma");
  watch();
  EXPECT_EQ(names(), (std::vector<std::string>{"Gamma", "alpha", "Beta"})) << "newest first";

  auto& sort = container.notifier(profilesOverviewSortNotifierProvider);
  sort.changeSort(ProfilesSort::name);
  EXPECT_EQ(container.read(profilesOverviewSortNotifierProvider),
            (ProfilesSortChoice{ProfilesSort::name, SortMode::descending}))
      << "the direction stays";
  const std::vector<std::string> byUpdate{"Gamma", "alpha", "Beta"};
  ASSERT_TRUE(tk::runUntil([&] { return names().size() == 3 && names() != byUpdate; }));
  const std::vector<std::string> byNameDescending = names();
  sort.toggleMode();
  ASSERT_TRUE(tk::runUntil([&] {
    return names() == std::vector<std::string>(byNameDescending.rbegin(), byNameDescending.rend());
  }));

  // The list is live.
  addServed("/d", "Delta");
  ASSERT_TRUE(tk::runUntil([&] { return names().size() == 4; }));

  // Closing the sheet drops the sort; the next opening starts from the first one again.
  sub.cancel();
  tk::drainMainLoop();
  EXPECT_FALSE(container.exists(profilesOverviewSortNotifierProvider));
  EXPECT_EQ(container.read(profilesOverviewSortNotifierProvider),
            (ProfilesSortChoice{ProfilesSort::lastUpdate, SortMode::descending}));
}

TEST_F(ProfilesOverviewTest, SelectDeleteAndExport) {
  auto a = addServed("/a", "A", true);
  auto b = addServed("/b", "B");
  watch();
  auto& n = container.notifier(profilesOverviewNotifierProvider);
  EXPECT_FALSE(failureOf(n.selectActiveProfile(b.id)));
  EXPECT_TRUE(dao.getById(b.id)->active);
  EXPECT_FALSE(dao.getById(a.id)->active);
  auto missing = failureOf(n.selectActiveProfile(newProfileId()));
  EXPECT_TRUE(dynamic_cast<const ProfileNotFoundFailure*>(missing.get()));
  EXPECT_NE(logText().find("as active profile"), std::string::npos);

  // The export puts the core's whole configuration on the clipboard, unchanged.
  const std::string full = R"({"outbounds": [ {"type":"direct"} ]})";
  fake.reply("generateConfig", Json{{"data", {{"config_content", full}}}, {"ok", true}}.dump());
  EXPECT_FALSE(failureOf(n.exportConfigToClipboard(*toEntity(*dao.getById(a.id)).remote())));
  EXPECT_EQ(clipboard, full);
  clipboard = "untouched";
  fake.reply("generateConfig", R"({"ok":false,"error":"no engine"})");
  EXPECT_TRUE(failureOf(n.exportConfigToClipboard(toEntity(*dao.getById(a.id)))));
  EXPECT_EQ(clipboard, "untouched");
  EXPECT_NE(logText().find("error generating config"), std::string::npos);

  EXPECT_FALSE(failureOf(n.deleteProfile(toEntity(*dao.getById(b.id)))));
  EXPECT_FALSE(dao.getById(b.id));
  EXPECT_NE(logText().find("successfully deleted profile, was active? [true]"), std::string::npos);
  ASSERT_TRUE(tk::runUntil([&] { return names() == std::vector<std::string>{"A"}; }));
}

// The WARP path with a scripted consent dialog and generations.
class AddWarpTest : public ::testing::Test {
 protected:
  AddWarpTest() : store(tk::prefs::Preferences::load({.file = home.path() / "prefs.json"})) {}

  add::AddWarpProfileDeps deps() {
    add::AddWarpProfileDeps d;
    d.store = store.get();
    d.askConsent = [this] {
      steps.push_back("consent?");
      return tk::makeValueFuture(agree);
    };
    d.generateWarpConfig = [this] {
      steps.push_back("warp");
      return tk::makeErrorFuture<void>(std::make_exception_ptr(std::runtime_error("refused")));
    };
    d.generateWarp2Config = [this] {
      steps.push_back("warp2");
      return tk::makeErrorFuture<void>(std::make_exception_ptr(std::runtime_error("refused")));
    };
    d.addProfile = [this](std::string input) {
      steps.push_back("add " + input);
      return tk::makeReadyFuture();
    };
    d.closeSheet = [this] { steps.push_back("close"); };
    d.warpProfileUrl = "http://127.0.0.1:9/warp";
    return d;
  }

  core::testing::TempDataHome home;
  std::unique_ptr<tk::prefs::Preferences> store;
  bool agree = false;
  std::vector<std::string> steps;
};

TEST_F(AddWarpTest, ConsentOnceThenBothGenerationsThenTheRegionsProfile) {
  ASSERT_TRUE(settled(add::addWarpProfile(deps())));
  EXPECT_EQ(steps, (std::vector<std::string>{"close", "consent?"}));
  EXPECT_FALSE(store->getBool(add::kWarpConsentKey)) << "declining leaves the flag unset";

  agree = true;
  steps.clear();
  ASSERT_TRUE(settled(add::addWarpProfile(deps())));
  const std::string content = std::string("add ") + add::kWarpProfileContent;
  EXPECT_EQ(steps, (std::vector<std::string>{"close", "consent?", "warp", "warp2", content}))
      << "the default region is cn; failed generations do not stop the add";
  EXPECT_EQ(store->getBool(add::kWarpConsentKey), true);

  store->setString(add::kRegionKey, "ir");
  steps.clear();
  ASSERT_TRUE(settled(add::addWarpProfile(deps())));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"close", "warp", "warp2", "add http://127.0.0.1:9/warp"}))
      << "no dialog once the terms were accepted";
}

}  // namespace
}  // namespace app::features::profile::overview
