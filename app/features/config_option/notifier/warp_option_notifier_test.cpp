/*
 * Tests the WARP notifier through the singbox service and a fake core library, with scripted JSON
 * as the core's answers. A rig holds the preference store, the service and a state container that
 * is made on first use, so a test seeds the store first and only then reads the state or sends a
 * request. Requests run on the main loop until their future is ready, after which the tests
 * compare the state, the store and the calls the fake recorded.
 */
#include "app/features/config_option/notifier/warp_option_notifier.h"

#include <gtest/gtest.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/singbox/singbox_service_provider.h"
#include "app/singbox/testing/core_bridges.h"
#include "app/testing/fake_core/fake_core.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::config_option {
namespace {

using core::preferences::sharedPreferencesProvider;

using ::app::singbox::testing::sharedFakeCore;

// The account values differ from the acc-1 and tok-1 seeded in the second account's test, so
// finding them in the store shows that the old ones were replaced.
constexpr char kAnswer[] =
    R"({"ok":true,"data":{"log":"generated","account":{"accountId":"acc-2","accessToken":"tok-2"},)"
    R"("config":{"privateKey":"pk","localAddressIpv4":"172.16.0.2/32","localAddressIpv6":"fd01::2/128",)"
    R"("peerPublicKey":"peer","clientId":"cid"}}})";

struct WarpRig {
  WarpRig() {
    // The fake core is shared between rigs, so it is reset before this one uses it; the last test
    // counts recorded calls.
    sharedFakeCore().reset();
    singbox::SingboxServiceOptions o;
    o.libraryName = ::base::testing::built(VEX_FAKE_CORE_LIBRARY);
    // Members with initialisers are built before this body runs, so the clock already exists here.
    o.clock = &clock;
    bridge = singbox::SingboxService::create(o);
    bridge->init();
    tk::drainMainLoop();
  }
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  // Uses the home directory and the secret store, so both have to be declared above it.
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
  tk::VirtualClock clock;
  std::shared_ptr<singbox::SingboxService> bridge;
  // Declared last and therefore destroyed first, while the store, the service and the clock it was
  // given still exist.
  std::unique_ptr<tk::state::Container> c;

  tk::state::Container& container() {
    // Made late so that what a test writes to the store is there when the notifier builds its
    // state.
    if (!c) {
      c = std::make_unique<tk::state::Container>(
          std::vector<tk::state::Override>{
              sharedPreferencesProvider.overrideWithValue(store.get()),
              singbox::singboxServiceProvider.overrideWithValue(bridge)},
          clock);
    }
    return *c;
  }
  const WarpOptions& state() { return container().read(warpOptionNotifierProvider); }
  WarpOptionNotifier& notifier() { return container().notifier(warpOptionNotifierProvider); }
  void run(tk::Future<void> f) {
    // Turns the main loop until the future is ready; giving up before that counts as a test
    // failure.
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  }
};

// The failure the last generation holds as its value; none for a value, while loading or on an
// error.
const ConfigOptionFailure* generationFailure(const WarpOptions& o) {
  const WarpGeneration* last = o.configGeneration.valueOrNull();
  // The pointer belongs to the state passed in and must not be used after that state has been
  // replaced.
  return last != nullptr && !*last ? last->error().get() : nullptr;
}

bool isMissingWarp(const WarpOptions& o) {
  // A null pointer casts to null, so a state without a failure gives false.
  return dynamic_cast<const MissingWarpConfigFailure*>(generationFailure(o)) != nullptr;
}

TEST(WarpOptionNotifierTest, BuiltStateFollowsTheStore) {
  WarpRig fresh;
  EXPECT_FALSE(fresh.state().consentGiven);
  EXPECT_TRUE(isMissingWarp(fresh.state()));

  WarpRig stored;
  // Empty texts are enough, because the notifier checks that the keys are present and not what
  // they contain.
  stored.store->setString("warp-account-id", "");
  stored.store->setString("warp-access-token", "");
  stored.store->setBool(kWarpConsentGivenKey, true);
  EXPECT_TRUE(stored.state().consentGiven);
  ASSERT_TRUE(stored.state().configGeneration.hasValue());
  EXPECT_EQ(*stored.state().configGeneration.valueOrNull(), WarpGeneration(""));
}

TEST(WarpOptionNotifierTest, TheCoresRefusalIsTheErrorAndNothingIsStored) {
  WarpRig rig;
  rig.store->setString("warp-license-key", "lic");
  sharedFakeCore().reply("generateWarpConfig",
                         R"({"ok":false,"error":"WARP generation is disabled"})");
  rig.run(rig.notifier().generateWarpConfig());
  const ConfigOptionFailure* failure = generationFailure(rig.state());
  ASSERT_NE(failure, nullptr) << rig.state().toString();
  // The core's text passes through a runtime_error on its way into the failure and has to come out
  // unchanged.
  EXPECT_EQ(failure->toString(),
            "ConfigOptionFailure.unexpected(error: WARP generation is disabled, stackTrace: null)");
  core::localization::Translations t;
  EXPECT_EQ(core::model::ErrorPresenter(t).errorToPair(*failure),
            (core::model::PresentationPair{"Unexpected Error", "WARP generation is disabled"}));
  EXPECT_FALSE(rig.store->getString("warp-account-id"));
  EXPECT_FALSE(rig.store->getString("warp-wireguard-config"));
}

TEST(WarpOptionNotifierTest, AnAnswerIsStoredUnderTheSecondAccountsKeys) {
  WarpRig rig;
  rig.store->setString("warp2s-license-key", "lic-2");
  rig.store->setString("warp2-access-token", "tok-1");
  rig.store->setString("warp2-account-id", "acc-1");
  sharedFakeCore().reply("generateWarpConfig", kAnswer);
  rig.run(rig.notifier().generateWarp2Config());
  ASSERT_TRUE(rig.state().configGeneration.hasValue()) << rig.state().toString();
  EXPECT_EQ(*rig.state().configGeneration.valueOrNull(), WarpGeneration("generated"));
  // The fake records licence, account id, token, while the notifier passes the token before the
  // account id; swapped arguments would show up here.
  EXPECT_EQ(sharedFakeCore().calls().back(), "generateWarpConfig(lic-2,acc-1,tok-1)");
  EXPECT_EQ(rig.store->getString("warp2-account-id"), "acc-2");
  EXPECT_EQ(rig.store->getString("warp2-access-token"), "tok-2");
  // The fallback to an empty object lets a missing configuration fail the comparison below instead
  // of throwing in the parser.
  auto config =
      nlohmann::json::parse(rig.store->getString("warp2-wireguard-config").value_or("{}"));
  EXPECT_EQ(config["private-key"], "pk");
  EXPECT_FALSE(rig.store->getString("warp-account-id"));
}

TEST(WarpOptionNotifierTest, ARequestWhileOneRunsReturnsAtOnce) {
  WarpRig rig;
  sharedFakeCore().reply("generateWarpConfig", kAnswer);
  auto first = rig.notifier().generateWarpConfig();
  EXPECT_TRUE(rig.state().configGeneration.isLoading());
  // Asks for the other account on purpose: the loading state is shared, so this one is turned away
  // too, and is ready without a turn of the main loop.
  auto second = rig.notifier().generateWarp2Config();
  EXPECT_TRUE(second.isReady());
  rig.run(first);
  int calls = 0;
  // With start position 0, rfind can match only at the beginning, which makes it a prefix test;
  // each match adds 1.
  for (auto& c : sharedFakeCore().calls()) calls += c.rfind("generateWarpConfig", 0) == 0;
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace app::features::config_option
