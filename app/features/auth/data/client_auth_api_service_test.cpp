/*
 * Runs the client-API service against a fake HTTP server and checks both sides: the value or error
 * a call gives, and the requests and log lines it leaves behind. Tests replace the reply of one
 * path with fake.server().set; that reply then answers each further request to the path until it
 * is replaced or cleared. Time in the fixture is virtual, so retry waits pass only when a test
 * advances the clock. Two tests outside the fixture cover which preference keys are secret and how
 * the device id is made, kept and sent.
 */
#include "app/features/auth/data/client_auth_api_service.h"

#include <gtest/gtest.h>

#include "app/core/app_info/app_info.h"
#include "app/core/app_info/build_settings.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/auth/data/client_auth_repository.h"
#include "app/features/auth/data/client_device_id.h"
#include "app/features/auth/testing/await_future.h"
#include "app/features/auth/testing/fake_client_api.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/prefs/secret_store.h"

namespace app::features::auth {
namespace {

using namespace std::chrono_literals;
using testing::awaitError;
using testing::awaitFuture;
using testing::FakeAccount;
using testing::FakeClientApi;
using testing::TestReply;
using tk::http::HttpError;

// Member order matters here. Log recording starts before the service exists, and the service comes
// last because its initialiser calls endpoint(), which reads the fake's address, and takes the
// clock. Destruction runs in reverse, so the service goes before the server and clock it uses. The
// constructor body adds the one account after the members are ready.
class ClientAuthApiTest : public ::testing::Test {
 protected:
  ClientAuthApiTest() { fake.addAccount({"ann@example.test", "pw-ann", "42"}); }
  ClientApiEndpoint endpoint() const {
    return {fake.apiUrl(), FakeClientApi::kClientKey, "singbox"};
  }
  // Performs a real login and returns its cookie string. It therefore leaves one request on the
  // login path and its lines in the log, which matters to tests that count either.
  std::string signIn() {
    return awaitFuture(service.login("device-id-0123456789", "ann@example.test", "pw-ann", "1.4.2"))
        .sessionCookie;
  }
  static nlohmann::json bodyOf(const ::base::testing::RecordedRequest& r) {
    return nlohmann::json::parse(r.body);
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  FakeClientApi fake;
  tk::VirtualClock clock;
  ClientAuthApiService service{endpoint(), clock};
};

TEST_F(ClientAuthApiTest, LoginSendsHeadersAndBodyInOrderAndReadsTheUser) {
  auto r =
      awaitFuture(service.login("device-id-0123456789", "ann@example.test", "pw-ann", "1.4.2"));
  // Two name=value pairs joined with "; ", the form of a Cookie header, because later calls send
  // this string back unchanged.
  EXPECT_EQ(r.sessionCookie, "api_sid=s1x42; api_uid=42");
  EXPECT_EQ(r.user.id, "42");
  EXPECT_EQ(r.user.email, "ann@example.test");
  EXPECT_EQ(r.user.registeredAt, Time(std::chrono::seconds(1709280000)));
  EXPECT_EQ(r.user.planActivatedAt, Time(std::chrono::seconds(1718000000)));
  EXPECT_EQ(r.user.inviteUrl, "https://invite.example/r/42");

  auto req = fake.server().requests(FakeClientApi::path("login")).at(0);
  EXPECT_EQ(req.method, "POST");
  std::vector<std::string> names;
  // The HTTP client may add headers of its own, so only these three names are collected, in order
  // of arrival. "Cookie" is among them so that one sent at sign-in would fail the comparison.
  for (auto& [k, v] : req.headers) {
    if (k == "Content-Type" || k == "X-Client-Token" || k == "Cookie") names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Client-Token"}));
  // Compared as raw text because parsing would lose the member order, which is part of the check:
  // the device id comes last.
  EXPECT_EQ(req.body, R"({"email":"ann@example.test","password":"pw-ann","platform":"linux",)"
                      R"("version":"1.4.2","device_id":"device-id-0123456789"})");

  // The log holds neither the password, the key nor the invite link.
  for (auto& line : logs->texts()) {
    EXPECT_EQ(line.find("pw-ann"), std::string::npos) << line;
    EXPECT_EQ(line.find(FakeClientApi::kClientKey), std::string::npos) << line;
    EXPECT_EQ(line.find("invite.example"), std::string::npos) << line;
  }
  // The request line is written before the send, so it is the first one recorded.
  EXPECT_NE(logs->texts().at(0).find("[client-api] POST " + fake.apiUrl() + "login headers: "),
            std::string::npos);
}

// Each reply stops login at a different step. The expected status tells which error was built: 200
// means the real answer was attached, as for a missing cookie or user id, while 400 after an HTTP
// 200 is the synthetic answer of an envelope failure. In the last case the 400 is the server's
// own.
TEST_F(ClientAuthApiTest, LoginRefusals) {
  auto login = [&] { return service.login(std::nullopt, "ann@example.test", "pw-ann", "1.4.2"); };
  struct Case {
    TestReply reply;
    // Left empty where the HTTP client words the error itself; the text is then not compared.
    std::string message;
    int status;
  } cases[] = {
      {TestReply{200, {{"Set-Cookie", "lang=en"}}, R"({"ret":1,"data":{"user_id":7}})"},
       "Missing api session cookie", 200},
      {TestReply{200, {{"Set-Cookie", "api_sid=x"}}, R"({"ret":1,"data":{"email":"a"}})"},
       "Missing user id", 200},
      {TestReply{
           200, {{"Set-Cookie", "api_sid=x"}}, R"({"ret":0,"msg":"client.invalidCredentials"})"},
       "client.invalidCredentials", 400},
      {TestReply{200, {}, R"({"ret":"0"})"}, "API error", 400},
      {TestReply{400, {}, R"({"msg":"client.serverError"})"}, "", 400},
  };
  for (auto& c : cases) {
    fake.server().set(FakeClientApi::path("login"), c.reply);
    auto e = awaitError<HttpError>(login());
    EXPECT_EQ(e.kind(), tk::http::ErrorKind::badResponse) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    ASSERT_TRUE(e.response());
    EXPECT_EQ(e.response()->status, c.status) << c.message;
  }
  // Without a device id the member is left out.
  auto req = fake.server().requests(FakeClientApi::path("login")).back();
  EXPECT_FALSE(bodyOf(req).contains("device_id"));
}

TEST_F(ClientAuthApiTest, ServerErrorsAreRetriedAfterTwoAndFourSeconds) {
  fake.server().set(FakeClientApi::path("login"), TestReply{503, {}, "busy"});
  auto f = service.login(std::nullopt, "ann@example.test", "pw-ann", "1.4.2");
  // Runs the loop until the next timer is due in exactly the wanted time. That shows the 503 has
  // arrived and the retry is armed; advancing the clock before that point would not trigger the
  // retry.
  auto retryArmed = [&](tk::Duration want) {
    return tk::runUntil([&] {
      tk::Duration in;
      return clock.nextDue(&in) && in == want;
    });
  };
  ASSERT_TRUE(retryArmed(2s));
  // The count is taken before each advance, so it proves that no retry goes out early: one request
  // before the 2 s wait ends, two before the 4 s wait ends, three in the end.
  EXPECT_EQ(fake.server().count(FakeClientApi::path("login")), 1u);
  clock.advance(2s);
  ASSERT_TRUE(retryArmed(4s));
  EXPECT_EQ(fake.server().count(FakeClientApi::path("login")), 2u);
  clock.advance(4s);
  auto e = awaitError<HttpError>(f);
  // Once the retries are used up, the last 503 itself is the error.
  EXPECT_EQ(e.response()->status, 503);
  EXPECT_EQ(fake.server().count(FakeClientApi::path("login")), 3u);

  // A refusal below 500 is an answer: one request only.
  fake.server().set(FakeClientApi::path("login"), TestReply{400, {}, "{}"});
  awaitError<HttpError>(service.login(std::nullopt, "ann@example.test", "pw-ann", "1.4.2"));
  // Changing the reply does not reset the count: three requests from above plus this single one.
  EXPECT_EQ(fake.server().count(FakeClientApi::path("login")), 4u);
}

TEST_F(ClientAuthApiTest, KeepAliveAnswers) {
  auto cookie = signIn();
  auto ok = awaitFuture(service.keepAlive(cookie));
  EXPECT_EQ(ok.planActivatedAt, Time(std::chrono::seconds(1718000000)));
  // The fake's usual keep-alive answer sets no new cookie, so the result carries none.
  EXPECT_EQ(ok.sessionCookie, std::nullopt);
  auto req = fake.server().requests(FakeClientApi::path("keepalive")).at(0);
  // An empty object is sent as "{}", not as a missing body.
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.header("Cookie"), cookie);

  const std::string path = FakeClientApi::path("keepalive");
  struct Case {
    TestReply reply;
    std::string message;  // empty: success
    // The status inside the error. 401 and the plain 403 keep the real answer, while the replies
    // with "ret":0 give 400 whether the server sent 403 or 200. The 401 with an empty body has no
    // "msg", so its message falls back to "client.sessionExpired".
    int status;
  } cases[] = {
      {TestReply{401, {}, R"({"msg":"client.ipLimitReached"})"}, "client.ipLimitReached", 401},
      {TestReply{401, {}, ""}, "client.sessionExpired", 401},
      {TestReply{403, {}, R"({"ret":0,"msg":"client.sessionKickout"})"}, "client.sessionKickout",
       400},
      // A 403 without an envelope refuses the session; it is no success.
      {TestReply{403, {}, "<html>forbidden</html>"}, "client.sessionExpired", 403},
      {TestReply{200, {}, R"({"ret":0,"msg":"client.sessionKickout"})"}, "client.sessionKickout",
       400},
      {TestReply{200, {{"Set-Cookie", "api_sid=new; Path=/"}}, R"({"ret":"1"})"}, "", 200},
  };
  for (auto& c : cases) {
    fake.server().set(path, c.reply);
    auto f = service.keepAlive(cookie);
    if (c.message.empty()) {
      // The attribute "Path=/" is dropped from the renewed cookie. This reply also shows that
      // "ret" as the string "1" is a success.
      EXPECT_EQ(awaitFuture(f).sessionCookie, "api_sid=new");
      continue;
    }
    auto e = awaitError<HttpError>(f);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.response()->status, c.status) << c.message;
  }
}

// A build that names no core type asks for the link the service serves.
TEST_F(ClientAuthApiTest, TheBuildsCoreTypeNamesALinkTheServiceServes) {
  // The expected link ends in "singbox", which holds only when the build sets no core type of its
  // own.
  if (!std::string_view(core::app_info::build::kClientCoreType).empty()) {
    GTEST_SKIP() << "this build names its own core type";
  }
  // A second service is needed because the fixture's endpoint() fixes the core type. The cookie
  // from signIn() works here too, since a service holds no session of its own.
  ClientAuthApiService built(
      {fake.apiUrl(), FakeClientApi::kClientKey, core::app_info::clientCoreType()}, clock);
  EXPECT_EQ(awaitFuture(built.fetchSubscribeUrl(signIn())), fake.apiUrl() + "sub/tok42/singbox");
}

TEST_F(ClientAuthApiTest, SubscriptionLinkAndLogout) {
  auto cookie = signIn();
  EXPECT_EQ(awaitFuture(service.fetchSubscribeUrl(cookie)), fake.apiUrl() + "sub/tok42/singbox");
  // Switches the form of the link the fake returns. In both forms the result has to be a full URL
  // ending in the core type.
  fake.setSubscribeLinkForm("absolute");
  EXPECT_EQ(awaitFuture(service.fetchSubscribeUrl(cookie)),
            fake.server().url("/sub/tok42/singbox"));
  // The link the fake hands out serves the subscription.
  EXPECT_EQ(fake.server().count("/sub/tok42/singbox"), 0u);
  // "tok42" is part of the link, so finding it in a log line would mean that an answer body was
  // written unmasked.
  for (auto& line : logs->texts()) EXPECT_EQ(line.find("tok42"), std::string::npos) << line;

  // A successful envelope with an empty payload: neither link member is there, so the failure
  // comes from the missing field and not from "ret".
  fake.server().set(FakeClientApi::path("subscribe_link"), TestReply::ok(R"({"ret":1,"data":{}})"));
  auto e = awaitError<HttpError>(service.fetchSubscribeUrl(cookie));
  EXPECT_EQ(std::string(e.what()), "Missing subscribe_url");
  fake.server().clear(FakeClientApi::path("subscribe_link"));

  awaitFuture(service.logout(cookie));
  EXPECT_FALSE(fake.hasSession());
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("logout")).at(0).header("Cookie"), cookie);
  // Compares the whole line, including the level and class name put in front of the message, so
  // rewording the logout log breaks this test.
  EXPECT_EQ(logs->texts().back(),
            "[I] ClientAuthApiService: [client-api] POST logout response status: 200 (no body)");
  // The session is gone on the server's side.
  auto gone = awaitError<HttpError>(service.keepAlive(cookie));
  EXPECT_EQ(gone.response()->status, 401);
}

// The first group must be reported as secret and the second must not. A new preference that holds
// a credential belongs in the first loop.
TEST(ClientSessionKeys, CookieAndPasswordGoToTheSecretStore) {
  for (const char* key : {"client_session_cookie", "client_login_password"}) {
    EXPECT_TRUE(core::preferences::isSecretPreferenceKey(key)) << key;
  }
  for (const char* key : {"client_session_user_id", "client_device_id", "client_login_email"}) {
    EXPECT_FALSE(core::preferences::isSecretPreferenceKey(key)) << key;
  }
}

TEST(ClientDeviceId, MadeOnceAndKeptWhenWellFormed) {
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  tk::prefs::Preferences::Options options;
  options.file = home.path() / "prefs.json";
  auto store = tk::prefs::Preferences::load(options);
  // Too short, containing spaces, and empty: each is replaced by a fresh id of 36 characters. The
  // new id must also be written back, or the next read would make another one.
  for (const char* bad : {"short", "has a space in it here", ""}) {
    store->setString(kClientDeviceIdKey, bad);
    auto id = readOrCreateClientDeviceId(*store);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(store->getString(kClientDeviceIdKey), id);
  }
  store->setString(kClientDeviceIdKey, "abc_DEF-0123456789");
  // This one has 18 characters with letters of both cases, digits, "_" and "-", and comes back
  // unchanged, so a valid id need not have the 36 characters of a generated one.
  EXPECT_EQ(readOrCreateClientDeviceId(*store), "abc_DEF-0123456789");

  // The repository asks once per run and always sends it.
  FakeClientApi fake;
  fake.addAccount({"ann@example.test", "pw-ann", "42"});
  auto service = std::make_shared<ClientAuthApiService>(
      ClientApiEndpoint{fake.apiUrl(), FakeClientApi::kClientKey, "singbox"});
  ClientAuthRepository repo(service, clientDeviceIdSource(*store));
  EXPECT_TRUE(awaitFuture(repo.login("ann@example.test", "pw-ann", "1.0.0")));
  // Changing the stored id between two sign-ins shows that the repository keeps what it read
  // first: both recorded requests must carry the earlier id.
  store->setString(kClientDeviceIdKey, "changed-afterwards-123");
  EXPECT_TRUE(awaitFuture(repo.login("ann@example.test", "pw-ann", "1.0.0")));
  for (auto& r : fake.server().requests(FakeClientApi::path("login"))) {
    EXPECT_EQ(nlohmann::json::parse(r.body)["device_id"], "abc_DEF-0123456789");
  }
}

}  // namespace
}  // namespace app::features::auth
