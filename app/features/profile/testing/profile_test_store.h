// The profile store of the profile tests (header-only): a private data home with the real SQLite
// database and profile DAO, a repository over the shared fake core (which writes checked
// configurations as the core does) and one over a core library that cannot be loaded, a loopback
// subscription server, the recorded log, and helpers to serve and add subscriptions. The HTTP
// client's timers run on a virtual clock: a test that makes it retry moves through its pauses
// with `awaitPastRetries`.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/database/app_database.h"
#include "app/core/testing/retry_pauses.h"
#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/singbox/testing/core_bridges.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"

namespace app::features::profile::testing {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using core::testing::readFile;
namespace fs = std::filesystem;

inline constexpr char kAgent[] = "Vexlane/1.0.0 (linux) like ClashMeta v2ray sing-box";

inline std::string engineJson(const std::string& tag) {
  return R"({"outbounds":[{"type":"direct","tag":")" + tag + R"("}]})";
}

inline std::vector<std::pair<std::string, std::string>> subHeaders(const std::string& title) {
  return {{"profile-title", title},
          {"subscription-userinfo", "upload=10; download=20; total=1000; expire=4102444800"},
          {"profile-update-interval", "6"},
          {"support-url", "https://support.example/help"}};
}

// The fake core's answer to a parse it refuses.
inline std::string refusal(const std::string& text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump();
}

// The names of the fake core's calls, without their arguments.
inline std::vector<std::string> callNames(::app::testing::FakeCore& fake) {
  std::vector<std::string> names;
  for (auto& c : fake.calls()) names.push_back(c.substr(0, c.find('(')));
  return names;
}

// The fake core with the core's way of writing a checked configuration.
inline ::app::testing::FakeCore& freshFakeCore() {
  auto& fake = ::app::singbox::testing::sharedFakeCore();
  fake.reset();
  fake.writeParsedConfig(true);
  return fake;
}

template <class T>
T await(const tk::Future<T>& f) {
  EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  return f.value();
}

// Runs the main loop until `f` completed; true when it completed without an error.
inline bool settled(const tk::Future<void>& f) {
  return tk::runUntil([&] { return f.isReady(); }) && !f.hasError();
}

// The state a failure path must leave alone: every row and every file in configs/.
struct Snapshot {
  std::vector<ProfileEntry> rows;
  std::map<std::string, std::string> files;
  bool operator==(const Snapshot&) const = default;
};

class ProfileTestStore {
 public:
  ProfileTestStore()
      : logs(core::testing::recordLogs()),
        database([this] { return home.appDir(); }),
        dao(database),
        http(5s, kAgent, httpClock),
        repo(
            dao, ProfilePathResolver(home.appDir()), core, [this] { return currentOptions(); },
            http),
        missingCoreRepo(
            dao, ProfilePathResolver(home.appDir()), missingCore,
            [this] { return currentOptions(); }, http) {
    EXPECT_TRUE(settled(core->init()));
    EXPECT_TRUE(settled(missingCore->init()));
    EXPECT_TRUE(await(repo.init()));
  }
  tk::Future<nlohmann::ordered_json> currentOptions() { return tk::makeValueFuture(options); }

  fs::path configs() const { return home.appDir() / "configs"; }
  fs::path fileOf(const std::string& id) const { return configs() / (id + ".json"); }
  Snapshot snapshot() {
    Snapshot s{database.profileEntries().all(), {}};
    for (auto& e : fs::directory_iterator(configs())) {
      s.files[e.path().filename().string()] = readFile(e.path());
    }
    return s;
  }
  // Adds the subscription served at `path` (`content`, or a one-outbound configuration) and
  // answers its row.
  ProfileEntry addServed(const std::string& path, const std::string& title, bool active = false,
                         const std::string& content = {}) {
    server.set(path.substr(0, path.find('?')),
               TestReply::ok(content.empty() ? engineJson(title) : content, subHeaders(title)));
    auto r = await(repo.addByUrl(server.url(path), active));
    EXPECT_TRUE(r) << (r ? "" : r.error()->toString());
    auto row = dao.getByExactUrl(server.url(path));
    EXPECT_TRUE(row);
    return row.value_or(ProfileEntry{});
  }
  // Waits for `f` while the HTTP client's pauses before retries pass on its clock.
  template <class T>
  T awaitPastRetries(const tk::Future<T>& f) {
    EXPECT_TRUE(core::testing::settlePastRetries(httpClock, f));
    return f.value();
  }
  std::string logText() {
    std::string all;
    for (auto& r : logs->records) {
      all += r.text() + " " + r.errorText.value_or("") + "\n";
    }
    return all;
  }

  core::testing::TempDataHome home;
  std::shared_ptr<core::testing::RecordingPrinter> logs;
  core::database::AppDatabase database;
  ProfileDao dao;
  ::app::testing::FakeCore& fake = freshFakeCore();
  std::shared_ptr<singbox::SingboxService> core =
      ::app::singbox::testing::bridgeOver(::base::testing::built(VEX_FAKE_CORE_LIBRARY));
  std::shared_ptr<singbox::SingboxService> missingCore =
      ::app::singbox::testing::bridgeOver("vexlane-missing-core.so");
  tk::VirtualClock httpClock;
  core::http_client::DioHttpClient http;
  nlohmann::ordered_json options = {{"use-xray-core-when-possible", false}};
  ProfileRepositoryImpl repo;
  ProfileRepositoryImpl missingCoreRepo;  // over a core library that cannot be loaded
  TestHttpServer server;
};

}  // namespace app::features::profile::testing
