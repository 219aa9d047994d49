#include "app/features/config_option/notifier/config_option_notifier.h"

#include <gtest/gtest.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::config_option {
namespace {

using namespace std::chrono_literals;
using core::preferences::sharedPreferencesProvider;
using Json = nlohmann::ordered_json;

class FakeClipboard final : public OptionsClipboard {
 public:
  void readText(std::function<void(std::optional<std::string>)> done) override { done(text); }
  void setText(std::string_view t) override { text = std::string(t); }
  std::optional<std::string> text;
};

class FakeConnection final : public AppliedOptionsSource {
 public:
  bool connected() const override { return isConnected; }
  std::optional<SingboxConfigOption> lastAppliedOption() const override { return applied; }
  bool isConnected = false;
  std::optional<SingboxConfigOption> applied;
};

struct Rig {
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
  tk::VirtualClock clock;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  tk::state::Container c{{sharedPreferencesProvider.overrideWithValue(store.get()),
                          optionsClipboardProvider.overrideWithValue(clipboard),
                          appliedOptionsSourceProvider.overrideWithValue(connection)},
                         clock};

  Rig() {
    c.read(configOptionNotifierProvider);
    tk::drainMainLoop();
  }
  ConfigOptionNotifier& notifier() { return c.notifier(configOptionNotifierProvider); }
  // The flag once every pending build has answered.
  std::optional<bool> flag() {
    c.read(configOptionNotifierProvider);
    tk::drainMainLoop();
    const bool* v = c.read(configOptionNotifierProvider).valueOrNull();
    return v ? std::optional(*v) : std::nullopt;
  }
  const SingboxConfigOption& document() { return c.read(ConfigOptions::singboxConfigOptions); }
  bool exportText(bool excludePrivate) {
    std::optional<bool> ok;
    notifier().exportJsonToClipboard(excludePrivate).then([&](bool r) { ok = r; });
    tk::drainMainLoop();
    return ok.value_or(false);
  }
  std::optional<bool> import(std::optional<std::string> text) {
    clipboard->text = std::move(text);
    std::optional<bool> ok;
    notifier().importFromClipboard().then([&](bool r) { ok = r; });
    tk::drainMainLoop();
    return ok;
  }
};

TEST(ConfigOptionNotifier, ExportLeavesOutTheCredentialsUnlessAskedForAll) {
  Rig r;
  ASSERT_TRUE(r.exportText(true));
  const auto anonymous = Json::parse(*r.clipboard->text);
  EXPECT_EQ(*r.clipboard->text, anonymous.dump(2));
  for (const char* record : {"warp", "warp2"}) {
    for (const char* member : {"license-key", "account-id", "access-token", "wireguard-config"}) {
      EXPECT_FALSE(anonymous[record].contains(member)) << record << "." << member;
    }
    EXPECT_EQ(anonymous[record].size(), 8u);
  }
  ASSERT_TRUE(r.exportText(false));
  const auto full = Json::parse(*r.clipboard->text);
  EXPECT_EQ(full["warp2"]["license-key"], "");
  EXPECT_EQ(full, r.document().toJson());

  tk::state::Container noClipboard({sharedPreferencesProvider.overrideWithValue(r.store.get())},
                                   r.clock);
  std::optional<bool> ok;
  noClipboard.notifier(configOptionNotifierProvider).exportJsonToClipboard().then([&](bool v) {
    ok = v;
  });
  tk::drainMainLoop();
  EXPECT_EQ(ok, false);
}

TEST(ConfigOptionNotifier, ImportTakesEveryKnownPathAndSkipsBadEntries) {
  struct Case {
    std::optional<std::string> text;
    bool result;
    std::int64_t mixedPort, mtu;
    singbox::MuxProtocol protocol;
  };
  using singbox::MuxProtocol;
  const std::vector<Case> cases = {
      {std::nullopt, false, 7895, 9000, MuxProtocol::h2mux},
      {"not json", false, 7895, 9000, MuxProtocol::h2mux},
      {"[]", true, 7895, 9000, MuxProtocol::h2mux},
      {"{}", true, 7895, 9000, MuxProtocol::h2mux},
      {R"({"mixed-port": 0, "mtu": 1500})", true, 7895, 1500, MuxProtocol::h2mux},
      {R"({"mux": {"protocol": "smux"}})", true, 7895, 9000, MuxProtocol::smux},
      {R"({"mux.protocol": "smux"})", true, 7895, 9000, MuxProtocol::h2mux},
      {R"({"log-level": "loud", "mixed-port": "2080", "mtu": 1400, "mux": {"protocol": "spdy"}})",
       true, 7895, 1400, MuxProtocol::h2mux},
      {R"({"mixed-port": 2080, "mtu": null})", true, 2080, 9000, MuxProtocol::h2mux},
      // Nested past the shared limit: refused whole, before any value is taken.
      {R"({"mtu": 1400, "mux": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false, 7895, 9000, MuxProtocol::h2mux},
  };
  for (const auto& k : cases) {
    Rig r;
    EXPECT_EQ(r.import(k.text), k.result) << k.text.value_or("(none)");
    EXPECT_EQ(r.document().mixedPort, k.mixedPort) << k.text.value_or("(none)");
    EXPECT_EQ(r.document().mtu, k.mtu) << k.text.value_or("(none)");
    EXPECT_EQ(r.document().mux.protocol, k.protocol) << k.text.value_or("(none)");
  }
}

TEST(ConfigOptionNotifier, ExportedTextImportsBackAfterAReset) {
  Rig r;
  auto& c = r.c;
  c.notifier(ConfigOptions::region).update(utils::Region::ru);
  c.notifier(ConfigOptions::ipv6Mode).update(singbox::IPv6Mode::only);
  c.notifier(ConfigOptions::logLevel).update(core::model::LogLevel::debug);
  c.notifier(ConfigOptions::remoteDnsDomainStrategy).update(singbox::DomainStrategy::preferIpv4);
  c.notifier(ConfigOptions::urlTestInterval).update(std::chrono::minutes(5));
  c.notifier(ConfigOptions::tlsPaddingSize).update({100, 200});
  c.notifier(ConfigOptions::muxProtocol).update(singbox::MuxProtocol::yamux);
  c.notifier(ConfigOptions::serviceMode).update(singbox::ServiceMode::tun);
  c.notifier(ConfigOptions::warpNoise).update({5, std::nullopt});
  c.notifier(ConfigOptions::enableClashApi).update(false);
  const SingboxConfigOption changed = r.document();
  ASSERT_TRUE(r.exportText(true));
  const std::string exported = *r.clipboard->text;

  r.notifier().resetOption();
  EXPECT_EQ(r.document().region, "cn");
  EXPECT_EQ(r.document().mux.protocol, singbox::MuxProtocol::h2mux);
  EXPECT_FALSE(r.document().enableTun);
  EXPECT_FALSE(r.document().enableClashApi);  // not among the options a reset touches
  EXPECT_EQ(r.flag(), false);
  tk::state::Container fresh({sharedPreferencesProvider.overrideWithValue(r.store.get())}, r.clock);
  for (const auto& [path, preference] : ConfigOptions::preferences()) {
    EXPECT_FALSE(r.store->contains(preference->key())) << path;
    EXPECT_EQ(preference->raw(c), preference->raw(fresh)) << path;
  }

  ASSERT_EQ(r.import(exported), true);
  auto back = r.document();
  // The service mode is not part of the document and keeps the value the reset gave it.
  EXPECT_TRUE(back.setSystemProxy);
  back.enableTun = changed.enableTun;
  back.setSystemProxy = changed.setSystemProxy;
  EXPECT_EQ(back, changed) << back.toString() << "\n" << changed.toString();
  EXPECT_EQ(c.read(ConfigOptions::warpNoise), (OptionalRange{}));  // the exported record is empty
}

TEST(ConfigOptionNotifier, FlagsChangesWhileConnectedIgnoringTheDerivedRegion) {
  Rig r;
  auto& c = r.c;
  r.connection->isConnected = true;
  // At connect the connection layer put the region it derived from the server in the document.
  r.connection->applied = r.document().copyWith([](SingboxConfigOption& o) { o.region = "other"; });

  c.notifier(ConfigOptions::mtu).update(1400);
  EXPECT_EQ(r.flag(), true);
  r.clock.advance(150ms);
  c.notifier(ConfigOptions::mtu).update(9000);
  EXPECT_EQ(r.flag(), false);

  // Two changes 50 ms apart: only the first is evaluated.
  r.clock.advance(150ms);
  c.notifier(ConfigOptions::mtu).update(1400);
  r.clock.advance(50ms);
  c.notifier(ConfigOptions::mtu).update(9000);
  EXPECT_EQ(r.flag(), true);

  // Disconnected, changes leave the flag as it was.
  r.clock.advance(150ms);
  r.connection->isConnected = false;
  c.notifier(ConfigOptions::blockAds).update(true);
  EXPECT_EQ(r.flag(), true);
}

}  // namespace
}  // namespace app::features::config_option
