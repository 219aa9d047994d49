#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "app/core/preferences/general_preferences.h"
#include "app/core/preferences/preferences_migration.h"
#include "app/core/testing/child_process.h"
#include "app/core/testing/test_support.h"

namespace app::core::preferences {
namespace {

using testing::readFile;
using testing::recordLogs;
using testing::TempDataHome;

struct Fixture {
  TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<Store> store = loadSharedPreferences(home.path(), secrets);
  std::string file() const { return readFile(home.path() / kPreferencesFileName); }
};

int warnings(const testing::RecordingPrinter& p) {
  int n = 0;
  for (auto& r : p.records) n += r.level == logger::LogLevel::warning;
  return n;
}

TEST(Preferences, EntriesRoundTripAndFallBackToDefaultsWithOneWarning) {
  Fixture f;
  auto logs = recordLogs();
  PreferencesEntry<bool> flag(*f.store, "silent_start", false);
  EXPECT_TRUE(flag.write(true));
  EXPECT_TRUE(flag.read());
  EXPECT_NE(f.file().find("\"vexlane.silent_start\""), std::string::npos) << f.file();

  GeneralPreferences general(*f.store);
  EXPECT_EQ(general.actionAtClose.state(), ActionsAtClosing::ask);
  EXPECT_TRUE(general.actionAtClose.update(ActionsAtClosing::exit));
  EXPECT_EQ(f.store->getString("action_at_close"), "exit");
  EXPECT_EQ(general.actionAtClose.raw(), "exit");
  using model::PerAppProxyMode;
  EXPECT_EQ(general.perAppProxyMode.state(), PerAppProxyMode::off);
  EXPECT_TRUE(general.perAppProxyMode.update(PerAppProxyMode::exclude));
  EXPECT_EQ(f.store->getString("per_app_proxy_mode"), "exclude");

  f.store->setString("action_at_close", "sometimes");
  f.store->setString("auto_check_ip", "yes");
  f.store->setString("per_app_proxy_mode", "Include");
  logs->records.clear();
  GeneralPreferences reread(*f.store);
  EXPECT_EQ(reread.actionAtClose.state(), ActionsAtClosing::ask);
  EXPECT_TRUE(reread.autoCheckIp.state());
  EXPECT_EQ(reread.perAppProxyMode.state(), PerAppProxyMode::off);
  EXPECT_EQ(warnings(*logs), 3);
  EXPECT_EQ(reread.actionAtClose.entry().loggy().name(),
            "PreferencesEntry<ActionsAtClosing, String>");
}

TEST(Preferences, RejectedUpdateChangesNothingAndResetRestoresTheDefault) {
  Fixture f;
  auto logs = recordLogs();
  PreferencesEntry<std::int64_t>::Options o;
  o.validator = [](const std::int64_t& port) { return port >= 1 && port <= 65535; };
  PreferencesNotifier<std::int64_t> port({*f.store, "mixed-port", 7895, o});
  int told = 0;
  port.addListener([&](const std::int64_t&) { ++told; });
  EXPECT_FALSE(port.update(70000));
  EXPECT_EQ(port.state(), 7895);
  EXPECT_FALSE(f.store->contains("mixed-port"));
  EXPECT_EQ(warnings(*logs), 1);
  EXPECT_EQ(logs->records.back().message,
            "invalid value [70000] for preference [mixed-port](long)");

  EXPECT_TRUE(port.update(7897));
  EXPECT_EQ(told, 1);
  port.reset();
  EXPECT_EQ(port.state(), 7895);
  EXPECT_EQ(f.file().find("mixed-port"), std::string::npos);
  EXPECT_EQ(told, 2);
}

TEST(Preferences, SecretValuesNeverReachTheLogOrTheFile) {
  Fixture f;
  auto logs = recordLogs();
  PreferencesEntry<std::string> token(*f.store, "session_token", "");
  ASSERT_TRUE(token.write("s3cr3t-value"));
  EXPECT_EQ(token.read(), "s3cr3t-value");
  EXPECT_EQ(f.secrets.items.at("session_token"), "s3cr3t-value");
  EXPECT_EQ(f.file().find("s3cr3t"), std::string::npos);
  for (auto& r : logs->records) EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
  bool keyLogged = false;
  for (auto& r : logs->records) keyLogged |= r.message.find("[session_token]") != std::string::npos;
  EXPECT_TRUE(keyLogged);
}

TEST(Preferences, UnreadableAndEmptyFilesAreKeptAside) {
  TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  const auto file = home.path() / kPreferencesFileName;
  { std::ofstream(file) << "{not json"; }
  auto logs = recordLogs();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200));
  std::optional<DamagedPreferences> damaged;
  auto store = loadSharedPreferences(home.path(), secrets, now, &damaged);
  EXPECT_TRUE(store->keys().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(logs->texts().back(), "[E] preferences: error initializing preferences");
  // What the file held is kept beside it, under the UTC time of the start.
  const auto kept = home.path() / "shared_preferences.json.damaged-20261216T100000Z";
  EXPECT_EQ(readFile(kept), "{not json");
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->keptAs, kept);
  EXPECT_FALSE(damaged->reason.empty());

  // An empty file is no first start either: it is kept and told the same way.
  std::filesystem::remove(kept);
  { std::ofstream(file) << ""; }
  damaged.reset();
  auto empty = loadSharedPreferences(home.path(), secrets, now, &damaged);
  EXPECT_TRUE(empty->keys().empty());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->keptAs, kept);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_NE(damaged->reason.find("is empty"), std::string::npos) << damaged->reason;
}

// A disk that takes no more bytes, in a child process whose file-size limit is 16 bytes while it
// writes: the switch keeps its stored value, the file stays as it was, and the user is told why.
TEST(Preferences, AWriteTheDiskRefusesKeepsTheValueAndTellsTheUser) {
  ::app::core::testing::inChild([](const std::filesystem::path&) {
    Fixture f;
    ASSERT_TRUE(f.store->setBool("silent_start", false));
    const std::string before = f.file();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const rlimit limit{16, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto logs = recordLogs();
    PreferencesEntry<bool> flag(*f.store, "silent_start", false);
    const bool stored = flag.write(true);
    const bool changed = flag.read();
    // The child's own output goes to files too: the limit ends before anything is checked.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_FALSE(stored);
    EXPECT_FALSE(changed);
    int told = 0;
    for (const auto& r : logs->records) {
      told += r.loggerName == "InAppNotificationController" && r.level == logger::LogLevel::error &&
              r.message.rfind("The setting could not be saved: ", 0) == 0 &&
              r.message.find(std::strerror(EFBIG)) != std::string::npos;
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(f.file(), before);
    // Nothing is left of the refused write.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.home.path()))
      ++entries;
    EXPECT_EQ(entries, 1);
  });
}

struct MigrationCase {
  const char* key;
  tk::prefs::PrefValue stored;
  const char* newKey;
  tk::prefs::PrefValue expected;
};

TEST(PreferencesMigration, RewritesOldValuesAndKeys) {
  const std::vector<MigrationCase> cases = {
      {"service-mode", std::string("systemProxy"), "service-mode", std::string("system-proxy")},
      {"service-mode", std::string("tun"), "service-mode", std::string("vpn")},
      {"service-mode", std::string("foo"), "service-mode", std::string("system-proxy")},
      {"ipv6-mode", std::string("prefer"), "ipv6-mode", std::string("prefer_ipv6")},
      {"ipv6-mode", std::string("prefer_ipv6"), "ipv6-mode", std::string("ipv4_only")},
      {"remote-domain-dns-strategy", std::string("auto"), "remote-dns-domain-strategy",
       std::string("")},
      {"direct-domain-dns-strategy", std::string("preferIpv4"), "direct-dns-domain-strategy",
       std::string("prefer_ipv4")},
      {"localDns-port", std::int64_t{6450}, "local-dns-port", std::int64_t{6450}},
  };
  for (auto& c : cases) {
    Fixture f;
    recordLogs();
    f.store->set(c.key, c.stored);
    f.store->setBool("enable-tun", true);
    PreferencesMigration(*f.store).migrate();
    EXPECT_EQ(f.store->get(c.newKey), c.expected) << c.key;
    if (std::string(c.key) != c.newKey) {
      EXPECT_FALSE(f.store->contains(c.key));
    }
    EXPECT_FALSE(f.store->contains("enable-tun"));
    EXPECT_EQ(f.store->getInt(kPreferencesVersionKey), 1);
  }
}

TEST(PreferencesMigration, VersionsDecideWhatRuns) {
  {
    Fixture f;
    auto logs = recordLogs();
    PreferencesMigration(*f.store).migrate();
    EXPECT_EQ(f.store->keys(), std::vector<std::string>{kPreferencesVersionKey});
    auto texts = logs->texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "[D] PreferencesMigration: migrating from v[0] to v[1]");
    EXPECT_EQ(texts[1], "[D] PreferencesMigration: step [0](v1)");
    EXPECT_EQ(texts.back().rfind("[D] PreferencesMigration: migration took [", 0), 0u);
  }
  {
    Fixture f;
    f.store->setInt(kPreferencesVersionKey, 1);
    f.store->setString("service-mode", "tun");
    auto logs = recordLogs();
    PreferencesMigration(*f.store).migrate();
    EXPECT_EQ(logs->texts(),
              std::vector<std::string>{
                  "[D] PreferencesMigration: already using the latest version (v1)"});
    EXPECT_EQ(f.store->getString("service-mode"), "tun");
  }
  {
    Fixture f;
    f.store->setInt(kPreferencesVersionKey, 2);
    f.store->setString("service-mode", "tun");
    recordLogs();
    PreferencesMigration(*f.store).migrate();
    EXPECT_EQ(f.store->getInt(kPreferencesVersionKey), 2);
    EXPECT_EQ(f.store->getString("service-mode"), "tun");
  }
  for (auto broken :
       {tk::prefs::PrefValue(std::string("one")), tk::prefs::PrefValue(std::int64_t{-1})}) {
    Fixture f;
    f.store->set(kPreferencesVersionKey, broken);
    recordLogs();
    EXPECT_ANY_THROW(PreferencesMigration(*f.store).migrate());
  }
  {
    Fixture f;
    f.store->setInt("service-mode", 3);  // a number where a text belongs
    recordLogs();
    EXPECT_ANY_THROW(PreferencesMigration(*f.store).migrate());
    EXPECT_FALSE(f.store->contains(kPreferencesVersionKey));
  }
}

}  // namespace
}  // namespace app::core::preferences
