#include "app/features/app_update/notifier/app_update_notifier.h"

#include <gtest/gtest.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/retry_pauses.h"
#include "app/core/testing/test_support.h"
#include "base/testing/test_http_server.h"
#include "base/uuid.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::app_update {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using Kind = AppUpdateState::Kind;
namespace keys = update_keys;

constexpr char kManifestPath[] = "/software/manifest/v1.json";
constexpr char kHeartbeatPath[] = "/api/client/installations/heartbeat";

Json manifest(const std::string& version, const std::string& build, bool mandatory = false,
              const std::string& availability = "available") {
  Json channel = {{"version", version},
                  {"buildNumber", build},
                  {"availability", availability},
                  {"mandatory", mandatory},
                  {"action", {{"type", "download"}, {"url", "https://dl.example/app"}}}};
  return Json{
      {"schema", 1}, {"revision", "rev-" + build}, {"channels", {{"linux_appimage", channel}}}};
}

// 2026-12-15 10:00:00 UTC.
tk::Clock::WallTime tenOClock() {
  using namespace std::chrono;
  return sys_days(year(2026) / 12 / 15) + hours(10);
}

struct Rig {
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
  TestHttpServer server;
  tk::VirtualClock httpClock;  // the HTTP client's time-outs and pauses before retries
  core::http_client::DioHttpClient http{5s, "Vexlane/1.4.0 (linux)", httpClock};
  AppUpdateRepositoryImpl repo{http,
                               {server.url(kManifestPath), server.url(kHeartbeatPath),
                                server.url("/api/client/installations")}};
  tk::VirtualClock clock{tenOClock()};
  AppUpdateNotifier notifier{repo, *store, {"1.4.0", "52"}, clock};

  Rig() { server.setFallback(TestReply{200}); }
  void serve(const Json& doc, std::optional<std::string> etag = std::nullopt) {
    TestReply reply = TestReply::ok(doc.dump());
    reply.etag = std::move(etag);
    server.set(kManifestPath, reply);
  }
  AppUpdateState run(tk::Future<AppUpdateState> f) {
    EXPECT_TRUE(core::testing::settlePastRetries(httpClock, f, 10s));
    return f.value();
  }
  void run(tk::Future<void> f) { EXPECT_TRUE(core::testing::settlePastRetries(httpClock, f, 10s)); }
  // Lets the reports started without waiting reach the server.
  void settle(std::size_t requests) {
    EXPECT_TRUE(tk::runUntil([&] { return server.requests().size() >= requests; }, 10s));
    tk::drainMainLoop();
  }
  std::optional<std::string> pref(const char* key) { return store->getString(key); }
  std::vector<::base::testing::RecordedRequest> updateStates() {
    std::vector<::base::testing::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path.ends_with("/update-state")) out.push_back(r);
    }
    return out;
  }
  bool logged(const std::string& text, const std::string& errorHas = "") {
    for (auto& r : logs->records) {
      if (r.text().find(text) != std::string::npos &&
          r.errorText.value_or("").find(errorHas) != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST(AppUpdateNotifierTest, AutomaticCheckCachesTheManifestAndReportsAvailable) {
  Rig rig;
  rig.serve(manifest("1.5.0", "60"), "\"e1\"");
  std::vector<Kind> seen;
  auto sub =
      rig.notifier.changes().listen([&](const AppUpdateState& s) { seen.push_back(s.kind); });
  auto state = rig.run(rig.notifier.checkAutomatically());
  EXPECT_EQ(state.kind, Kind::available);
  EXPECT_EQ(state.versionInfo->identity(), "1.5.0+60");
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::checking, Kind::available}));
  EXPECT_EQ(rig.pref(keys::kManifestEtag), "\"e1\"");
  EXPECT_EQ(rig.pref(keys::kManifestRevision), "rev-60");
  EXPECT_EQ(rig.pref(keys::kLastAutoCheckAt), "2026-12-15T10:00:00.000Z");
  EXPECT_TRUE(rig.pref(keys::kCachedManifest));

  rig.settle(3);
  auto heartbeat = Json::parse(rig.server.requests(kHeartbeatPath).at(0).body);
  std::string id = heartbeat["installationId"];
  EXPECT_TRUE(base::isCanonicalUuid(id));
  EXPECT_EQ(heartbeat.dump(), Json({{"installationId", id},
                                    {"platform", "linux"},
                                    {"distributionChannel", "linux_appimage"},
                                    {"appVersion", "1.4.0"},
                                    {"buildNumber", "52"},
                                    {"manifestRevision", "rev-60"}})
                                  .dump());
  auto states = rig.updateStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].path, "/api/client/installations/" + id + "/update-state");
  EXPECT_EQ(
      states[0].body,
      R"({"targetVersion":"1.5.0","manifestRevision":"rev-60","status":"available","deferredUntil":null})");
  EXPECT_EQ(states[0].header("X-Installation-Token"), rig.pref(keys::kInstallationToken));
}

TEST(AppUpdateNotifierTest, TheDailyGateAndTheCachedManifestOn304) {
  Rig rig;
  rig.serve(manifest("1.5.0", "60"), "\"e1\"");
  EXPECT_EQ(rig.run(rig.notifier.checkAutomatically()).kind, Kind::available);
  rig.clock.advance(std::chrono::hours(23));
  EXPECT_EQ(rig.run(rig.notifier.checkAutomatically()).kind, Kind::available);
  EXPECT_EQ(rig.server.count(kManifestPath), 1u);
  rig.clock.advance(std::chrono::hours(1));
  // The server still holds the same document: a 304, answered from the cache.
  EXPECT_EQ(rig.run(rig.notifier.checkAutomatically()).kind, Kind::available);
  EXPECT_EQ(rig.server.count(kManifestPath), 2u);
  EXPECT_EQ(rig.server.requests(kManifestPath).back().header("If-None-Match"), "\"e1\"");

  // A 304 with no cached manifest is an error that names it, and keeps the gate open.
  rig.store->remove(keys::kCachedManifest);
  rig.clock.advance(std::chrono::hours(25));
  auto before = rig.pref(keys::kLastAutoCheckAt);
  auto failed = rig.run(rig.notifier.checkAutomatically());
  ASSERT_EQ(failed.kind, Kind::error);
  EXPECT_EQ(core::logger::describeError(failed.failure->error()), "no cached update manifest");
  EXPECT_EQ(rig.pref(keys::kLastAutoCheckAt), before);
}

TEST(AppUpdateNotifierTest, AFailedFetchIsAnErrorAndLeavesTheGateOpen) {
  Rig rig;
  rig.server.set(kManifestPath, TestReply{503});
  auto state = rig.run(rig.notifier.checkAutomatically());
  EXPECT_EQ(state.kind, Kind::error);
  EXPECT_FALSE(rig.pref(keys::kLastAutoCheckAt));
  EXPECT_TRUE(rig.logged("failed to fetch official update manifest"));
}

TEST(AppUpdateNotifierTest, OutcomesByEntry) {
  struct Case {
    const char* name;
    Json doc;
    Kind kind;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"same build", manifest("1.4.0", "52"), Kind::notAvailable, "none"},
      {"mandatory", manifest("1.4.1", "1", true), Kind::required, "required"},
      {"unavailable", manifest("1.5.0", "60", false, "unavailable"), Kind::unavailable,
       "unavailable"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.serve(c.doc);
    EXPECT_EQ(rig.run(rig.notifier.check(true)).kind, c.kind) << c.name;
    rig.settle(3);
    auto body = Json::parse(rig.updateStates().at(0).body);
    EXPECT_EQ(body["status"], c.status) << c.name;
    if (c.kind == Kind::unavailable) {
      EXPECT_TRUE(body["targetVersion"].is_null());
    }
  }
}

TEST(AppUpdateNotifierTest, AnUnparsableVersionEndsInTheErrorState) {
  Rig rig;
  rig.serve(manifest("v1.5.0", "60"));
  auto state = rig.run(rig.notifier.check(true));
  ASSERT_EQ(state.kind, Kind::error);
  EXPECT_EQ(core::logger::describeError(state.failure->error()),
            "Not a properly formatted version string");
  EXPECT_EQ(rig.notifier.state().kind, Kind::error);
}

TEST(AppUpdateNotifierTest, LaterDefersAnyOptionalReleaseFor24Hours) {
  Rig rig;
  rig.serve(manifest("1.5.0", "60"));
  auto found = rig.run(rig.notifier.check(true));
  rig.run(rig.notifier.deferRelease(found.versionInfo));
  EXPECT_EQ(rig.notifier.state().kind, Kind::deferred);
  EXPECT_EQ(rig.pref(keys::kDeferredUntil), "2026-12-16T10:00:00.000Z");
  rig.clock.advance(std::chrono::hours(23) + std::chrono::minutes(59));
  EXPECT_EQ(rig.run(rig.notifier.check(true)).kind, Kind::deferred);
  rig.serve(manifest("1.6.0", "70"));
  EXPECT_EQ(rig.run(rig.notifier.check(true)).kind, Kind::deferred);
  // A required release is never deferred.
  rig.serve(manifest("1.6.0", "70", true));
  EXPECT_EQ(rig.run(rig.notifier.check(true)).kind, Kind::required);
  rig.serve(manifest("1.6.0", "70"));
  rig.clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(rig.run(rig.notifier.check(true)).kind, Kind::available);
}

TEST(AppUpdateNotifierTest, IgnoreHoldsForOneIdentityUntilAManualCheck) {
  Rig rig;
  rig.serve(manifest("1.5.0", "60"));
  auto found = rig.run(rig.notifier.check(true));
  rig.run(rig.notifier.ignoreRelease(found.versionInfo));
  EXPECT_EQ(rig.pref(keys::kIgnoredVersion), "1.5.0+60");
  EXPECT_EQ(rig.run(rig.notifier.check(false)).kind, Kind::ignored);
  rig.serve(manifest("1.5.0", "61"));
  EXPECT_EQ(rig.run(rig.notifier.check(false)).kind, Kind::available);
  rig.serve(manifest("1.5.0", "60"));
  // The manual check clears the ignore first.
  EXPECT_EQ(rig.run(rig.notifier.check(true)).kind, Kind::available);
  EXPECT_FALSE(rig.pref(keys::kIgnoredVersion));
}

TEST(AppUpdateNotifierTest, ClearingTheIgnoreOnTheServerIsRetriedAfterAFailure) {
  Rig rig;
  rig.serve(manifest("1.5.0", "60"));
  // Before any report: the clearing stays local.
  rig.run(rig.notifier.check(true));
  rig.settle(3);
  std::string id = *rig.pref(keys::kInstallationId);
  std::string clearPath = "/api/client/installations/" + id + "/ignored-version";
  std::size_t clears = 0;
  for (auto& r : rig.server.requests()) clears += r.path == clearPath;
  EXPECT_EQ(clears, 0u);

  rig.server.set(clearPath, TestReply{500});
  rig.run(rig.notifier.check(true));
  EXPECT_EQ(rig.pref(keys::kPendingIgnoreSync), "clear");
  // The line carries the failure the repository answered, with what the request raised.
  EXPECT_TRUE(
      rig.logged("failed to clear ignored update on server", "AppUpdateFailure.unexpected"));
  EXPECT_TRUE(rig.logged("failed to clear ignored update on server", "500"));

  rig.server.set(clearPath, TestReply{204});
  rig.run(rig.notifier.check(false));
  EXPECT_FALSE(rig.pref(keys::kPendingIgnoreSync));
  clears = 0;
  for (auto& r : rig.server.requests()) clears += r.path == clearPath && r.method == "DELETE";
  EXPECT_EQ(clears, 2u);
}

TEST(AppUpdateNotifierTest, AStoredIdThatIsNoUuidIsReplacedBeforeAnyReport) {
  Rig rig;
  rig.store->setString(keys::kInstallationId, "../../admin");
  rig.store->setString(keys::kInstallationToken, "0f8c2b9e-4a1d-4c3e-9b7a-2d5e6f708192");
  rig.serve(manifest("1.5.0", "60"));
  rig.run(rig.notifier.check(true));
  rig.settle(4);
  std::string id = *rig.pref(keys::kInstallationId);
  EXPECT_TRUE(base::isCanonicalUuid(id));
  for (auto& r : rig.server.requests()) {
    EXPECT_EQ(r.target.find(".."), std::string::npos) << r.target;
  }
  EXPECT_EQ(rig.updateStates().at(0).path, "/api/client/installations/" + id + "/update-state");
}

TEST(AppUpdateNotifierTest, AFailedHeartbeatSendsNoUpdateState) {
  Rig rig;
  rig.server.set(kHeartbeatPath, TestReply{500});
  rig.serve(manifest("1.5.0", "60"));
  rig.run(rig.notifier.check(true));
  rig.settle(2);
  EXPECT_TRUE(
      tk::runUntil([&] { return rig.logged("update status report deferred", "500"); }, 10s));
  EXPECT_TRUE(rig.updateStates().empty());
}

TEST(Iso8601Test, WritesUtcAndReadsLeniently) {
  EXPECT_EQ(formatUtcIso8601(tenOClock() + std::chrono::milliseconds(7)),
            "2026-12-15T10:00:00.007Z");
  EXPECT_EQ(parseIso8601("2026-12-15T10:00:00.007Z"), tenOClock() + std::chrono::milliseconds(7));
  EXPECT_EQ(parseIso8601("2026-12-15T12:00:00+02:00"), tenOClock());
  EXPECT_EQ(parseIso8601("2026-12-15T10:00:00.000123Z"),
            tenOClock() + std::chrono::microseconds(123));
  EXPECT_FALSE(parseIso8601("yesterday"));
  EXPECT_FALSE(parseIso8601("2026-13-01T00:00:00Z"));
}

}  // namespace
}  // namespace app::features::app_update
