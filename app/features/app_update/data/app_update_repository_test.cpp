#include "app/features/app_update/data/app_update_repository.h"

#include <gtest/gtest.h>

#include "app/core/testing/retry_pauses.h"
#include "app/core/testing/test_support.h"
#include "app/features/app_update/model/app_update_failure.h"
#include "base/testing/test_http_server.h"
#include "toolkit/async/main_loop.h"

namespace app::features::app_update {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

constexpr char kId[] = "0f8c2b9e-4a1d-4c3e-9b7a-2d5e6f708192";

Json channelJson() {
  return Json{{"version", "1.5.0"},
              {"buildNumber", "60"},
              {"availability", "available"},
              {"action", {{"type", "download"}, {"url", "https://dl.example/app.AppImage"}}}};
}

Json manifestJson() {
  return Json{{"schema", 1}, {"revision", "r7"}, {"channels", {{"linux_appimage", channelJson()}}}};
}

// The report's outcome: "" once it reached the server, else the text of the error its failure
// carries.
std::string reportOutcome(const tk::Future<AppUpdateReport>& f) {
  if (!tk::runUntil([&] { return f.isReady(); }, 10s)) return "<not answered>";
  if (f.hasError()) return "<raised>";
  const AppUpdateReport& r = f.value();
  if (r) return "";
  if (!r.error()->error()) return "<no error>";
  return core::logger::describeError(r.error()->error());
}

class AppUpdateRepositoryTest : public ::testing::Test {
 protected:
  AppUpdateRepositoryTest()
      : logs(core::testing::recordLogs()),
        http(5s, "Vexlane/1.0.0 (linux)", httpClock),
        repo(http, {server.url("/software/manifest/v1.json"),
                    server.url("/api/client/installations/heartbeat"),
                    server.url("/api/client/installations")}) {}

  core::model::Either<OfficialManifestResponse> manifest(std::optional<std::string> tag,
                                                         bool manual) {
    auto f = repo.getManifest(std::move(tag), manual)();
    EXPECT_TRUE(core::testing::settlePastRetries(httpClock, f, 10s));
    return f.value();
  }
  std::string failureError(const core::model::Either<OfficialManifestResponse>& r) {
    auto* f = dynamic_cast<const AppUpdateUnexpectedFailure*>(r.error().get());
    if (!f || !f->error()) return "<no error>";
    return core::logger::describeError(f->error());
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs;
  TestHttpServer server;
  tk::VirtualClock httpClock;  // the HTTP client's time-outs and pauses before retries
  core::http_client::DioHttpClient http;
  AppUpdateRepositoryImpl repo;
};

TEST_F(AppUpdateRepositoryTest, FullManifestCarriesItsTagAndA304NoManifest) {
  TestReply reply = TestReply::ok(manifestJson().dump());
  reply.etag = "\"m1\"";
  server.set("/software/manifest/v1.json", reply);

  auto full = manifest(std::nullopt, false);
  ASSERT_TRUE(full) << failureError(full);
  EXPECT_FALSE(full->notModified);
  EXPECT_EQ(full->etag, "\"m1\"");
  ASSERT_TRUE(full->manifest);
  EXPECT_EQ(full->manifest->revision, "r7");
  EXPECT_EQ(full->manifest->channels.at("linux_appimage")->identity(), "1.5.0+60");

  auto same = manifest("\"m1\"", false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notModified);
  EXPECT_FALSE(same->manifest);
  EXPECT_FALSE(same->etag);
  EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"m1\"");

  // A manual check never sends the tag, so it always gets the document.
  auto manualCheck = manifest("\"m1\"", true);
  ASSERT_TRUE(manualCheck);
  EXPECT_FALSE(manualCheck->notModified);
  EXPECT_FALSE(server.requests().back().header("If-None-Match"));
  EXPECT_FALSE(server.requests().back().header("X-Installation-Token"));
}

TEST_F(AppUpdateRepositoryTest, EveryFormatErrorFailsTheWholeManifest) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema 2", [](Json& j) { j["schema"] = 2; }, "unsupported update manifest schema"},
      {"schema missing", [](Json& j) { j.erase("schema"); }, "unsupported update manifest schema"},
      {"revision a number", [](Json& j) { j["revision"] = 7; }, "invalid update manifest"},
      {"channels a list", [](Json& j) { j["channels"] = Json::array(); },
       "invalid update manifest"},
      {"build number a number",
       [](Json& j) { j["channels"]["linux_appimage"]["buildNumber"] = 60; },
       "invalid update channel"},
      {"version missing", [](Json& j) { j["channels"]["linux_appimage"].erase("version"); },
       "invalid update channel"},
      {"unknown availability",
       [](Json& j) { j["channels"]["linux_appimage"]["availability"] = "soon"; },
       "invalid update availability: soon"},
      {"action without url",
       [](Json& j) { j["channels"]["linux_appimage"]["action"].erase("url"); },
       "invalid update action"},
      {"action url without scheme",
       [](Json& j) { j["channels"]["linux_appimage"]["action"]["url"] = "dl.example/app"; },
       "invalid update action URL"},
      {"another channel broken",
       [](Json& j) {
         j["channels"]["linux_deb"] = {{"version", "1.0.0"}};
       },
       "invalid update channel"},
  };
  for (const auto& c : cases) {
    Json doc = manifestJson();
    c.edit(doc);
    server.set("/software/manifest/v1.json", TestReply::ok(doc.dump()));
    auto r = manifest(std::nullopt, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(failureError(r), c.error) << c.name;
  }
  server.set("/software/manifest/v1.json", TestReply::ok("[1,2]"));
  EXPECT_FALSE(manifest(std::nullopt, true));
  server.set("/software/manifest/v1.json", TestReply{500, {}, "down"});
  EXPECT_FALSE(manifest(std::nullopt, true));
  server.set("/software/manifest/v1.json", TestReply::ok(""));
  auto empty = manifest(std::nullopt, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(failureError(empty), "<no error>");
}

TEST_F(AppUpdateRepositoryTest, LenientMembersReadAsTheyMean) {
  Json doc = manifestJson();
  auto& ch = doc["channels"]["linux_appimage"];
  ch["mandatory"] = "true";  // only the boolean true counts
  ch["minimumVersion"] = nullptr;
  doc["channels"]["linux_deb"] = channelJson();
  doc["channels"]["linux_deb"]["action"] = "https://not-an-object";
  server.set("/software/manifest/v1.json", TestReply::ok(doc.dump()));
  auto r = manifest(std::nullopt, true);
  ASSERT_TRUE(r) << failureError(r);
  const auto& entry = *r->manifest->channels.at("linux_appimage");
  EXPECT_FALSE(entry.mandatory);
  EXPECT_FALSE(entry.minimumVersion);
  EXPECT_FALSE(r->manifest->channels.at("linux_deb")->action);
  // The cached form, members in their fixed order, reads back the same.
  Json stored = r->manifest->toJson();
  EXPECT_EQ(stored["channels"]["linux_appimage"].dump(),
            R"({"version":"1.5.0","buildNumber":"60","availability":"available",)"
            R"("minimumVersion":null,"mandatory":false,)"
            R"("action":{"type":"download","url":"https://dl.example/app.AppImage"}})");
  EXPECT_EQ(OfficialUpdateManifest::fromJson(stored).toJson(), stored);
}

TEST_F(AppUpdateRepositoryTest, ReportsCarryTheProtocolAndTokenHeaders) {
  server.set("/api/client/installations/heartbeat", TestReply{204});
  server.set(std::string("/api/client/installations/") + kId + "/update-state", TestReply{200});
  server.set(std::string("/api/client/installations/") + kId + "/ignored-version", TestReply{200});
  Json body = {{"installationId", kId}};
  EXPECT_EQ(reportOutcome(repo.reportHeartbeat(body, "tok")), "");
  EXPECT_EQ(reportOutcome(repo.reportUpdateState(kId, {{"status", "none"}}, "tok")), "");
  EXPECT_EQ(reportOutcome(repo.clearIgnoredVersion(kId, "tok")), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body.dump());
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"status":"none"})");
  EXPECT_EQ(requests[2].method, "DELETE");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("X-Update-Protocol-Version"), "1");
    EXPECT_EQ(r.header("X-Installation-Token"), "tok");
  }
}

TEST_F(AppUpdateRepositoryTest, ReportFailuresReachTheCallerAsValues) {
  server.set("/api/client/installations/heartbeat", TestReply{500});
  server.set(std::string("/api/client/installations/") + kId + "/update-state", TestReply{404});
  EXPECT_NE(reportOutcome(repo.reportHeartbeat(Json::object(), "tok")).find("500"),
            std::string::npos);
  EXPECT_NE(reportOutcome(repo.reportUpdateState(kId, Json::object(), "tok")).find("404"),
            std::string::npos);
  // An id that is no UUID never reaches a URL path.
  EXPECT_EQ(reportOutcome(repo.clearIgnoredVersion("../../admin", "tok")),
            "installation id is not a UUID");
  EXPECT_EQ(reportOutcome(repo.reportUpdateState("../../admin", Json::object(), "tok")),
            "installation id is not a UUID");
  EXPECT_EQ(server.count("/api/client/installations/../../admin/ignored-version"), 0u);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace app::features::app_update
