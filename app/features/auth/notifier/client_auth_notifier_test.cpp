#include "app/features/auth/notifier/client_auth_notifier.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "app/core/notification/message_board.h"
#include "app/core/testing/child_process.h"
#include "app/features/auth/testing/session_fixture.h"

namespace app::features::auth {
namespace {

using namespace std::chrono_literals;
using testing::awaitFuture;
using testing::FakeClientApi;
using testing::kTestProfileName;
using testing::SessionFixture;
using testing::TestReply;

std::string storedFile(const SessionFixture& f) {
  return core::testing::readFile(f.home.appDir() / core::preferences::kPreferencesFileName);
}

class ClientAuthNotifierTest : public ::testing::Test, public SessionFixture {
 protected:
  bool waitFor(const std::function<bool()>& done) { return tk::runUntil(done); }
  std::string logText() const {
    std::string all;
    for (auto& r : logs->records) all += r.text() + "\n";
    return all;
  }
  std::optional<profile::ProfileEntry> accountProfile() {
    for (auto& r : rows()) {
      if (r.name == kTestProfileName && r.type == profile::ProfileType::remote) return r;
    }
    return std::nullopt;
  }
};

TEST_F(ClientAuthNotifierTest, SignInSyncsTheProfilePersistsTheSessionAndSendsAKeepAlive) {
  auto& n = makeNotifier();
  EXPECT_FALSE(n.state().signedIn());
  awaitFuture(n.login("ann@example.test", "pw-ann"));

  ASSERT_TRUE(n.state().signedIn());
  EXPECT_EQ(n.state().user->id, "42");
  EXPECT_FALSE(n.state().isProcessing);
  EXPECT_TRUE(n.state().keepAliveActive);
  EXPECT_EQ(n.state().errorMessage, std::nullopt);
  EXPECT_EQ(n.sessionCookie(), "api_sid=s1x42; api_uid=42");
  // The link is the relative one, made absolute and ending in the core type.
  EXPECT_EQ(n.state().subscribeUrl, fake.apiUrl() + "sub/tok42/singbox");
  EXPECT_EQ(requestCount("keepalive"), 1u);
  EXPECT_TRUE(n.keepAliveTimerPending());
  // The version and device id went out.
  auto body = nlohmann::json::parse(fake.server().requests(FakeClientApi::path("login"))[0].body);
  EXPECT_EQ(body["version"], "1.4.2");
  EXPECT_EQ(body["device_id"], store->getString("client_device_id"));

  auto profile = accountProfile();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->active);
  EXPECT_EQ(profile->url, *n.state().subscribeUrl);

  // The cookie is a secret: in the secret store, never in the preferences file or the log.
  EXPECT_EQ(secrets.items.at("client_session_cookie"), "api_sid=s1x42; api_uid=42");
  EXPECT_EQ(storedFile(*this).find("api_sid"), std::string::npos);
  EXPECT_EQ(store->getString("client_session_user_id"), "42");
  EXPECT_EQ(store->getString("client_session_user_reg_date"), "2024-03-01T08:00:00.000Z");
  EXPECT_EQ(store->getInt("client_session_user_tabp_activated"), 1718000000000);
  EXPECT_EQ(logText().find("s1x42"), std::string::npos);
}

TEST_F(ClientAuthNotifierTest, SignInFallsBackToTheCompatibilityVersionOnlyWhenRefused) {
  fake.rejectVersion("1.4.2");
  auto& n = makeNotifier("1.4.2+7");
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  EXPECT_TRUE(n.state().signedIn());
  auto logins = fake.server().requests(FakeClientApi::path("login"));
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(logins[1].body)["version"], "1.4.0");
  EXPECT_NE(logText().find("login retry with compatibility version '1.4.0' (appVersion: "
                           "'1.4.2+7')"),
            std::string::npos);

  // Wrong credentials end the fallback: no retry after them, the translated text, no
  // connection touched.
  awaitFuture(n.logout());
  awaitFuture(n.login("ann@example.test", "wrong"));
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("login")).size(), 4u);
  EXPECT_FALSE(n.state().signedIn());
  EXPECT_EQ(n.state().errorMessage, "Email or password is incorrect");
  EXPECT_EQ(connection.aborts, 0);
}

TEST_F(ClientAuthNotifierTest, MessagesFollowAChangeOfLanguage) {
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "wrong"));
  EXPECT_EQ(n.state().errorMessage, "Email or password is incorrect");
  // The same session, after the user picked French.
  auto french = core::localization::build(core::localization::AppLocale::fr);
  ASSERT_TRUE(french) << french.error();
  texts = french->get();
  ASSERT_NE((*french)->client().invalidCredentials(), "Email or password is incorrect");
  awaitFuture(n.login("ann@example.test", "wrong"));
  EXPECT_EQ(n.state().errorMessage, (*french)->client().invalidCredentials());
  texts = &t;
}

TEST(LoginVersionCandidates, CutAndCompatibilityForms) {
  struct Case {
    std::string version;
    std::vector<std::string> candidates;
  } cases[] = {
      {"2.3.1", {"2.3.1", "2.3.0"}},
      {"2.3.0", {"2.3.0"}},
      {"  ", {"unknown"}},
      {"1.4.2+build.9", {"1.4.2", "1.4.0"}},
      {"1.2.3-beta.12345678", {"1.2.3-beta.1234"}},
      {"10.20.300000000001", {"10.20.300000000", "10.20.0"}},
  };
  for (auto& c : cases) EXPECT_EQ(buildLoginVersionCandidates(c.version), c.candidates);
}

TEST(SessionCookie, Normalised) {
  EXPECT_EQ(normalizeSessionCookie(" api_sid=1 ; lang=en;api_uid=2;=x;api_x"),
            "api_sid=1; api_uid=2");
  EXPECT_EQ(normalizeSessionCookie("lang=en"), "lang=en");
  EXPECT_EQ(normalizeSessionCookie("  "), std::nullopt);
  EXPECT_EQ(normalizeSessionCookie(std::nullopt), std::nullopt);
}

TEST_F(ClientAuthNotifierTest, KeepAliveChainOnTheVirtualClock) {
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  ASSERT_EQ(requestCount("keepalive"), 1u);
  auto idleWithTimerArmed = [&] {
    return n.keepAliveTimerPending() && n.keepAlivesInFlight() == 0;
  };

  clock.advance(899s);
  // Idle again with the timer armed: a keep-alive sent too early would be in flight or counted.
  ASSERT_TRUE(settleUntil(idleWithTimerArmed));
  EXPECT_EQ(requestCount("keepalive"), 1u);
  clock.advance(1s);
  ASSERT_TRUE(waitFor([&] { return requestCount("keepalive") == 2; }));
  ASSERT_TRUE(waitFor([&] { return n.keepAliveTimerPending(); }));

  // A temporary refusal keeps the session and retries after 30 s; a success returns to 900 s.
  fake.replyOnce("keepalive", {TestReply{401, {}, R"({"msg":"client.ipLimitReached"})"}});
  clock.advance(900s);
  ASSERT_TRUE(waitFor([&] { return requestCount("keepalive") == 3; }));
  ASSERT_TRUE(waitFor([&] { return n.keepAliveTimerPending(); }));
  EXPECT_TRUE(n.state().signedIn());
  EXPECT_NE(logText().find("keepalive timer temporary failure (type=bad response, status=401"),
            std::string::npos)
      << logText();
  clock.advance(30s);
  ASSERT_TRUE(waitFor([&] { return requestCount("keepalive") == 4; }));
  ASSERT_TRUE(waitFor([&] { return n.keepAliveTimerPending(); }));
  clock.advance(30s);
  ASSERT_TRUE(settleUntil(idleWithTimerArmed));
  EXPECT_EQ(requestCount("keepalive"), 4u);
  clock.advance(870s);
  ASSERT_TRUE(waitFor([&] { return requestCount("keepalive") == 5; }));
}

TEST_F(ClientAuthNotifierTest, ARefreshedCookieReplacesTheSessionAndItsPersistedCopy) {
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  fake.replyOnce(
      "keepalive",
      {TestReply{200,
                 {{"Set-Cookie", "api_sid=fresh; Path=/"}, {"Content-Type", "application/json"}},
                 R"({"ret":1,"data":{"tabp_activated_update_time":1718000500}})"}});
  clock.advance(900s);
  ASSERT_TRUE(waitFor([&] { return n.sessionCookie() == "api_sid=fresh"; }));
  EXPECT_EQ(secrets.items.at("client_session_cookie"), "api_sid=fresh");
  EXPECT_EQ(n.state().user->planActivatedAt, Time(1718000500s));
}

TEST_F(ClientAuthNotifierTest, TheServerEndingTheSessionSignsOutAbortsAndDeletesTheProfile) {
  struct Case {
    TestReply reply;
    std::string message;
  } cases[] = {
      {TestReply{200, {}, R"({"ret":0,"msg":"client.sessionKickout"})"},
       "Session has been invalidated, please login again"},
      {TestReply{401, {}, ""}, "Session expired, please login again"},
      // A 403 without an envelope is a refusal of the session, not a success.
      {TestReply{403, {}, R"({"msg":"client.networkChanged"})"},
       "Your network exit IP has changed. You have been signed out to protect your account. "
       "Please sign in again. If this was unexpected, review your account security."},
      {TestReply{403, {}, ""}, "Session expired, please login again"},
  };
  int aborts = 0;
  for (auto& c : cases) {
    auto& n = makeNotifier();
    awaitFuture(n.login("ann@example.test", "pw-ann"));
    ASSERT_TRUE(accountProfile());
    fake.replyOnce("keepalive", {c.reply});
    clock.advance(900s);
    ASSERT_TRUE(waitFor([&] { return !n.state().signedIn(); })) << c.message;
    EXPECT_EQ(n.state().errorMessage, c.message);
    EXPECT_EQ(n.sessionCookie(), std::nullopt);
    EXPECT_FALSE(n.keepAliveTimerPending());
    EXPECT_EQ(connection.aborts, ++aborts);
    EXPECT_FALSE(accountProfile());
    EXPECT_EQ(store->getString("client_session_user_id"), std::nullopt);
    EXPECT_EQ(secrets.items.count("client_session_cookie"), 0u);
    // A second verdict for the same session changes nothing.
    awaitFuture(n.invalidateSessionFromExternal("client.sessionExpired"));
    EXPECT_EQ(connection.aborts, aborts);
  }
}

// A full disk refuses the sign-out's writes: the user is told, and the next start removes what
// stayed (the subscription link with its token among it) instead of signing anyone in again.
TEST_F(ClientAuthNotifierTest, ASignOutTheDiskRefusesIsToldAndFinishedAtTheNextStart) {
  bool diskFull = false;
  store = core::preferences::Store::load(
      {.file = home.appDir() / core::preferences::kPreferencesFileName,
       .keyPrefix = core::preferences::kKeyPrefix,
       .isSecret = core::preferences::isSecretPreferenceKey,
       .secrets = &secrets,
       .write = {.beforeRename = [&](const std::filesystem::path&) {
         if (diskFull) throw std::runtime_error("No space left on device");
       }}});
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(n.state().signedIn());
  const std::string link = *n.state().subscribeUrl;
  ASSERT_NE(storedFile(*this).find(link), std::string::npos);

  diskFull = true;
  awaitFuture(n.logout());
  EXPECT_FALSE(n.state().signedIn());
  EXPECT_EQ(secrets.items.count("client_session_cookie"), 0u) << "the cookie is gone first";
  EXPECT_NE(storedFile(*this).find(link), std::string::npos) << "the disk kept the link";
  const std::string told = logText();
  EXPECT_NE(told.find("Signing out is not finished"), std::string::npos) << told;
  EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;

  // The next start, with room on the disk again.
  diskFull = false;
  notifier.reset();
  store = core::preferences::loadSharedPreferences(home.appDir(), secrets);
  auto& next = makeNotifier();
  ASSERT_TRUE(settleUntil([&] { return !store->contains("client_session_subscribe_url"); }));
  EXPECT_FALSE(next.state().signedIn());
  EXPECT_EQ(storedFile(*this).find(link), std::string::npos);
  EXPECT_FALSE(store->contains("client_session_user_id"));
  EXPECT_FALSE(accountProfile());
}

// The connection's failure value, as the connection layer answers a refused stop.
class RefusedStop final : public core::model::Failure {
 public:
  core::model::PresentationPair present(const core::model::Translations&) const override {
    return {"refused", std::nullopt};
  }
  std::string toString() const override { return "RefusedStop(the engine would not stop)"; }
};

// A session the server ends while the connection cannot be stopped: the abort's failure is
// logged with its text, and the session ends all the same.
TEST_F(ClientAuthNotifierTest, AFailedAbortIsLoggedAndTheEndedSessionStillSignsOut) {
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  connection.failure = std::make_shared<RefusedStop>();
  fake.replyOnce("keepalive", {TestReply{401, {}, ""}});
  clock.advance(900s);
  ASSERT_TRUE(waitFor([&] { return !n.state().signedIn(); }));
  EXPECT_EQ(connection.aborts, 1);
  EXPECT_EQ(n.state().errorMessage, "Session expired, please login again");
  EXPECT_FALSE(accountProfile());
  bool logged = false;
  for (const auto& r : logs->records) {
    logged |= r.message == "aborting connection failed" &&
              r.errorText == "RefusedStop(the engine would not stop)";
  }
  EXPECT_TRUE(logged) << logText();
}

TEST_F(ClientAuthNotifierTest, ARestoredSessionStartsSignedInAndAsksTheServerAtOnce) {
  {
    auto& n = makeNotifier();
    awaitFuture(n.login("ann@example.test", "pw-ann"));
  }
  // The process ended without its quit path; the server still knows the session.
  notifier.reset();
  auto& n = makeNotifier();
  ASSERT_TRUE(n.state().signedIn());
  EXPECT_TRUE(n.state().keepAliveActive);
  EXPECT_EQ(n.state().user->registeredAt, Time(1709280000s));
  EXPECT_EQ(n.state().subscribeUrl, fake.apiUrl() + "sub/tok42/singbox");
  ASSERT_TRUE(waitFor([&] { return requestCount("keepalive") == 2; }));
  ASSERT_TRUE(waitFor([&] { return n.keepAliveTimerPending(); }));

  // Now the server forgot it: the next restore ends it at once.
  notifier.reset();
  fake.expireSessions();
  auto& again = makeNotifier();
  EXPECT_TRUE(again.state().signedIn());
  ASSERT_TRUE(waitFor([&] { return !again.state().signedIn(); }));
  EXPECT_EQ(again.state().errorMessage, "Session expired, please login again");
  EXPECT_EQ(connection.aborts, 1);
  EXPECT_FALSE(accountProfile());
}

TEST_F(ClientAuthNotifierTest, AnIncompletePersistedSessionStartsSignedOut) {
  store->setString("client_session_cookie", "api_sid=1");
  store->setString("client_session_user_id", "42");
  auto& n = makeNotifier();
  EXPECT_FALSE(n.state().signedIn());
  ASSERT_TRUE(settleUntil([&] { return n.keepAlivesInFlight() == 0; }));
  EXPECT_EQ(requestCount("keepalive"), 0u);
  EXPECT_EQ(store->getString("client_session_user_id"), "42");
}

TEST_F(ClientAuthNotifierTest, ASignInThatFailsAfterItsCookieSignsThatSessionOut) {
  auto& n = makeNotifier();
  fake.server().set(FakeClientApi::path("subscribe_link"), TestReply{404, {}, ""});
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  EXPECT_FALSE(n.state().signedIn());
  EXPECT_EQ(n.state().errorMessage, "Bad Response");
  EXPECT_EQ(n.sessionCookie(), std::nullopt);
  // The server's session goes too, and the connection it might carry.
  ASSERT_TRUE(waitFor([&] { return !fake.hasSession(); }));
  auto out = fake.server().requests(FakeClientApi::path("logout"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header("Cookie"), "api_sid=s1x42; api_uid=42");
  EXPECT_EQ(connection.aborts, 1);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(store->getString("client_session_user_id"), std::nullopt);

  // A refusal before any cookie ends no session: nothing to sign out, nothing to abort.
  awaitFuture(n.login("ann@example.test", "bad"));
  EXPECT_EQ(connection.aborts, 1);
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("logout")).size(), 1u);
}

TEST_F(ClientAuthNotifierTest, AnEmptySubscriptionLeavesAnActivePlaceholderAndItsMessage) {
  fakeCore.reply("parseConfig", profile::testing::refusal("outbounds-are-missing"));
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(n.state().signedIn());
  auto profile = accountProfile();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->active);
  EXPECT_EQ(core::testing::readFile(home.appDir() / "configs" / (profile->id + ".json")),
            profile::kNoNodesPlaceholderConfig);
  ASSERT_TRUE(n.state().errorMessage);
  EXPECT_EQ(
      n.state().errorMessage->rfind(t.client().subscriptionEmpty() + "\nServer response: ", 0), 0u);
  EXPECT_NE(n.state().errorMessage->find("outbounds-\xE2\x80\x8B"), std::string::npos);
}

TEST_F(ClientAuthNotifierTest, SignOutKeepsTheConnectionAndALocalProfileOfTheSameName) {
  awaitFuture(profiles.addByContent(R"({"outbounds":[]})", false, kTestProfileName));
  auto& n = makeNotifier();
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(accountProfile());
  ASSERT_EQ(rows().size(), 2u);

  awaitFuture(n.logout());
  EXPECT_FALSE(n.state().signedIn());
  EXPECT_FALSE(n.state().isProcessing);
  EXPECT_EQ(requestCount("logout"), 1u);
  EXPECT_EQ(connection.aborts, 0);
  auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].type, profile::ProfileType::local);
  EXPECT_EQ(left[0].name, kTestProfileName);
  EXPECT_EQ(store->getString("client_session_user_id"), std::nullopt);
}

TEST_F(ClientAuthNotifierTest, AUserSignOutWhileSigningInIsIgnoredButTheAppCloseRuns) {
  auto& n = makeNotifier();
  fake.server().set(FakeClientApi::path("login"), TestReply{.hang = true});
  auto signingIn = n.login("ann@example.test", "pw-ann");
  ASSERT_TRUE(n.state().isProcessing);
  ASSERT_TRUE(waitFor([&] { return requestCount("login") == 1; }));
  awaitFuture(n.logout());
  EXPECT_TRUE(n.state().isProcessing);
  // A second sign-in is ignored too.
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("login")).size(), 1u);
  awaitFuture(n.handleAppClose());
  EXPECT_FALSE(n.state().isProcessing);
}

// The notifier may go while a sign-in waits for the server's answer (the app closing, or a test
// ending): the sign-in is dropped instead of resuming into the freed notifier, and says so.
TEST_F(ClientAuthNotifierTest, ASignInWhoseNotifierWentIsNotResumed) {
  auto signingIn = makeNotifier().login("ann@example.test", "pw-ann");
  notifier.reset();
  testing::awaitError<tk::CancelledError>(signingIn);
  EXPECT_EQ(requestCount("login"), 1u);
  EXPECT_FALSE(accountProfile().has_value());  // the answer was not taken in
}

TEST_F(ClientAuthNotifierTest, AppCloseRunsOnceIsBoundedOfflineAndMayClearTheCredentials) {
  auto& n = makeNotifier();
  n.updateRememberMe("ann@example.test", "pw-ann", true);
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  store->setBool("auto_clear_cache_on_exit", true);
  // The service is unreachable: the sign-out request never answers.
  fake.server().set(FakeClientApi::path("logout"), TestReply{.hang = true});
  auto closing = n.handleAppClose();
  ASSERT_TRUE(waitFor([&] { return requestCount("logout") == 1; }));
  ASSERT_TRUE(settleUntil([&] { return n.keepAlivesInFlight() == 0; }));
  EXPECT_FALSE(closing.isReady());
  clock.advance(kAppCloseLogoutLimit);
  ASSERT_TRUE(waitFor([&] { return closing.isReady(); }));
  EXPECT_FALSE(n.state().signedIn());
  EXPECT_FALSE(accountProfile());
  EXPECT_FALSE(n.state().rememberMe);
  EXPECT_EQ(n.state().cachedPassword, "");
  EXPECT_EQ(secrets.items.count("client_login_password"), 0u);
  EXPECT_EQ(store->getString("client_login_email"), std::nullopt);

  awaitFuture(n.handleAppClose());
  EXPECT_EQ(requestCount("logout"), 1u);
}

TEST_F(ClientAuthNotifierTest, RememberMeStoresThePasswordAsASecretAndPrefillsTheNextStart) {
  {
    auto& n = makeNotifier();
    n.updateRememberMe("", "", true);
    EXPECT_EQ(store->getString("client_login_email"), "");
    n.updateRememberMe("ann@example.test", "pw ann ", true);
    EXPECT_EQ(secrets.items.at("client_login_password"), "pw ann ");
    EXPECT_EQ(storedFile(*this).find("pw ann"), std::string::npos);
  }
  notifier.reset();
  auto& n = makeNotifier();
  EXPECT_TRUE(n.state().rememberMe);
  EXPECT_EQ(n.state().cachedEmail, "ann@example.test");
  EXPECT_EQ(n.state().cachedPassword, "pw ann ");
  n.updateRememberMe("ann@example.test", "pw ann ", false);
  EXPECT_EQ(n.state().cachedEmail, "");
  EXPECT_EQ(secrets.items.count("client_login_password"), 0u);
  EXPECT_EQ(store->getString("client_login_email"), std::nullopt);
}

TEST_F(ClientAuthNotifierTest, WithoutTheSecretStoreTheAppStartsSignedOutAndSignsInForTheRun) {
  store->setBool("client_login_remember", true);
  store->setString("client_login_email", "ann@example.test");
  store->setString("client_session_user_id", "42");
  store->setString("client_session_user_email", "ann@example.test");
  secrets.failing = true;  // no secret service on this desktop
  auto& n = makeNotifier();
  EXPECT_FALSE(n.state().signedIn());
  EXPECT_EQ(n.state().cachedEmail, "ann@example.test");
  EXPECT_EQ(n.state().cachedPassword, "");
  n.updateRememberMe("ann@example.test", "pw-ann", true);
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  EXPECT_TRUE(n.state().signedIn());
  EXPECT_TRUE(n.sessionCookie());
  awaitFuture(n.logout());
  EXPECT_FALSE(n.state().signedIn());
}

// The secret store still closed when the session starts (its unlock prompt answered only after
// the window came up): the session starts signed out with an empty password field, and reads
// both once the store opens, unless the user went on meanwhile.
TEST_F(ClientAuthNotifierTest, SecretsOpenedAfterTheStartReachTheFormAndTheSession) {
  struct Case {
    const char* name;
    std::function<void(ClientAuthNotifier&)> meanwhile;
    bool passwordFilled;
    bool sessionRestored;
  };
  const Case cases[] = {
      {"nothing done meanwhile", [](ClientAuthNotifier&) {}, true, true},
      {"remember-me unticked meanwhile",
       [](ClientAuthNotifier& n) { n.updateRememberMe("ann@example.test", "", false); }, false,
       true},
      {"signed in anew meanwhile",
       [](ClientAuthNotifier& n) { awaitFuture(n.login("ann@example.test", "pw-ann")); }, false,
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    secrets.holdOpen = false;
    {
      auto& n = makeNotifier();
      awaitFuture(n.login("ann@example.test", "pw-ann"));
      n.updateRememberMe("ann@example.test", "pw-ann", true);
    }
    // The process ended without its quit path; the next start finds the store closed.
    notifier.reset();
    const auto keepAlives = requestCount("keepalive");
    const auto logins = requestCount("login");
    secrets.holdOpen = true;
    auto opened = secrets.open();
    auto& n = makeNotifier();
    EXPECT_FALSE(n.state().signedIn());
    EXPECT_TRUE(n.state().rememberMe);
    EXPECT_EQ(n.state().cachedEmail, "ann@example.test");
    EXPECT_EQ(n.state().cachedPassword, "");
    k.meanwhile(n);
    ASSERT_TRUE(secrets.finishOpen());
    EXPECT_TRUE(opened.isReady());
    n.secretsOpened();
    EXPECT_EQ(n.state().cachedPassword, k.passwordFilled ? "pw-ann" : "");
    EXPECT_TRUE(n.state().signedIn());
    if (k.sessionRestored) {
      EXPECT_EQ(requestCount("login"), logins);
      ASSERT_TRUE(waitFor([&] { return requestCount("keepalive") == keepAlives + 1; }));
    }
    // A second answer changes nothing.
    const ClientAuthState now = n.state();
    n.secretsOpened();
    EXPECT_EQ(n.state(), now);
    awaitFuture(n.logout());
    notifier.reset();
  }
}

// The desktop's secret service may prompt (to unlock or create a keyring) and be answered late,
// refuse, never answer, or be missing. Sign-in never waits for it; while its prompt is open the
// password waits for the user's answer however long it takes, and otherwise a password not kept
// in time is not remembered. When nothing stays remembered the window says why in the user's
// words, and the service's own text goes only to the log.
TEST_F(ClientAuthNotifierTest, RememberMeFollowsWhatTheSecretServiceAnswers) {
  auto logs = core::testing::recordLogs();
  const std::string noKeyring =
      "The password was not remembered: there is no keyring for passwords on this computer.";
  const std::string locked = "The password was not remembered: the keyring stayed locked.";
  const std::string silent = "The password was not remembered: the keyring did not answer.";
  const std::string dbus =
      "storing a secret failed: Object does not exist at path "
      "\u201c/org/freedesktop/secrets/collection/login\u201d";
  const struct {
    const char* name;
    bool failing;                                 // no secret service at all
    std::function<void(SessionFixture&)> answer;  // what the service does once asked
    bool remembered;
    std::vector<std::string> told;
    std::string logged;  // a text of the log's warning
  } cases[] = {
      {"answered in time",
       false,
       [](SessionFixture& f) {
         f.clock.advance(core::preferences::kSecretStoreWait / 2);
         f.secrets.answer();
       },
       true,
       {},
       ""},
      {"refused with the service's own text",
       false,
       [&](SessionFixture& f) { f.secrets.answer(dbus); },
       false,
       {noKeyring},
       dbus},
      {"its prompt to unlock dismissed",
       false,
       [](SessionFixture& f) {
         f.secrets.answer(std::string(tk::prefs::kKeyringLockedFailure) + ": refused");
       },
       false,
       {locked},
       "the keyring stayed locked: refused"},
      {"never answered, then late",
       false,
       [](SessionFixture& f) {
         f.clock.advance(core::preferences::kSecretStoreWait);
         ASSERT_TRUE(tk::runUntil([&] { return !f.notifier->state().rememberMe; }));
         // The prompt answered after the limit: the removal that follows it wins.
         f.secrets.answer();
       },
       false,
       {silent},
       "did not answer"},
      {"its prompt open long past the limit, then answered",
       false,
       [](SessionFixture& f) {
         f.secrets.promptOpen = true;
         for (int i = 0; i < 4; ++i) {
           f.clock.advance(core::preferences::kSecretStoreWait);
           tk::drainMainLoop();
         }
         EXPECT_TRUE(f.notifier->state().rememberMe) << "the user is looking at the prompt";
         f.secrets.promptOpen = false;
         f.secrets.answer();
       },
       true,
       {},
       ""},
      {"its prompt open past the limit, then dismissed",
       false,
       [](SessionFixture& f) {
         f.secrets.promptOpen = true;
         f.clock.advance(core::preferences::kSecretStoreWait * 2);
         tk::drainMainLoop();
         f.secrets.promptOpen = false;
         f.secrets.answer(tk::prefs::kKeyringLockedFailure);
       },
       false,
       {locked},
       ""},
      {"missing", true, [](SessionFixture&) {}, false, {noKeyring}, "not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets.items.clear();
    secrets.failing = c.failing;
    secrets.holdAnswers = true;
    core::notification::MessageBoard board(clock);
    core::notification::MessageBoard::Installation shown(board);
    auto& n = makeNotifier();
    n.updateRememberMe("ann@example.test", "pw-ann", true);
    // Sign-in goes on while the service has not answered.
    awaitFuture(n.login("ann@example.test", "pw-ann"));
    EXPECT_TRUE(n.state().signedIn());
    // The tick's answer first (it no longer counts: the sign-in asked again), then sign-in's.
    if (!c.failing) {
      ASSERT_TRUE(secrets.answer());
    }
    c.answer(*this);
    tk::drainMainLoop();
    EXPECT_EQ(n.state().rememberMe, c.remembered);
    EXPECT_EQ(n.state().cachedPassword, c.remembered ? "pw-ann" : "");
    EXPECT_EQ(store->getBool("client_login_remember").value_or(false), c.remembered);
    EXPECT_EQ(secrets.items.count("client_login_password"), c.remembered ? 1u : 0u);
    EXPECT_EQ(store->getString("client_login_email"),
              c.remembered ? std::optional<std::string>("ann@example.test") : std::nullopt);
    std::vector<std::string> toasts;
    for (const auto& t : board.toasts()) toasts.push_back(t.message);
    EXPECT_EQ(toasts, c.told);
    if (!c.logged.empty()) {
      bool found = false;
      for (const auto& line : logs->texts())
        found = found || line.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << "the log says " << c.logged;
    }
    EXPECT_TRUE(n.state().signedIn());
    secrets.failing = false;
    secrets.holdAnswers = false;
    secrets.promptOpen = false;
    while (secrets.answer()) {
    }
    awaitFuture(n.logout());
  }
}

TEST_F(ClientAuthNotifierTest, EnsureSessionActive) {
  auto& n = makeNotifier();
  EXPECT_FALSE(awaitFuture(n.ensureSessionActive()));
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  EXPECT_TRUE(awaitFuture(n.ensureSessionActive()));
  fake.replyOnce("keepalive",
                 {TestReply{502, {}, ""}, TestReply{502, {}, ""}, TestReply{502, {}, ""}});
  // A temporary failure (after the client's own retries) still counts as active.
  auto f = n.ensureSessionActive();
  for (int i = 0; i < 3 && !f.isReady(); ++i) {
    // The 502 is in and the client's retry is waiting on the clock.
    ASSERT_TRUE(settleUntil([&] { return f.isReady() || timerDueWithin(4s); }));
    clock.advance(4s);
  }
  EXPECT_TRUE(awaitFuture(f));
  fake.expireSessions("client.sessionInvalid");
  EXPECT_FALSE(awaitFuture(n.ensureSessionActive()));
  EXPECT_EQ(n.state().errorMessage, "Session has expired, please login again");
}

TEST_F(ClientAuthNotifierTest, ALinkFetchTimeOutShowsItAndLeavesNoProfile) {
  auto& n = makeNotifier();
  fake.server().set(FakeClientApi::path("subscribe_link"), TestReply{.hang = true});
  auto f = n.login("ann@example.test", "pw-ann");
  for (int i = 0; i < 6 && !f.isReady(); ++i) {
    // The link's request hangs at the service with its time-out (or the retry) on the clock.
    ASSERT_TRUE(settleUntil([&] {
      return f.isReady() || (requestCount("subscribe_link") > 0 && timerDueWithin(30s));
    }));
    clock.advance(30s);
  }
  awaitFuture(f);
  EXPECT_EQ(n.state().errorMessage, "Connection Timeout");
  EXPECT_EQ(connection.aborts, 1);
  EXPECT_TRUE(rows().empty());
}

// The error messages the user was shown (the message layer's log lines).
std::vector<std::string> shownErrors(const core::testing::RecordingPrinter& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records) {
    if (r.loggerName == "InAppNotificationController" && r.level == core::logger::LogLevel::error)
      out.push_back(r.message);
  }
  return out;
}

// Runs `body` in a child process (the test program started again for this case) whose files may
// not grow past 16 bytes once it calls `limit` (the disk is full), and whose limit `lift` takes
// away again; what `body` answers is what it found wrong, empty when nothing. The child builds
// its own session, and its output goes to files, which the limit also holds while it lasts.
void inAChildWithAFullDisk(
    const std::function<std::string(const std::function<void()>& limit,
                                    const std::function<void()>& lift)>& body) {
  ::app::core::testing::inChild([&](const std::filesystem::path&) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    auto setSoft = [&original](rlim_t soft) {
      const rlimit l{soft, original.rlim_max};
      if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ADD_FAILURE() << "cannot set the file-size limit";
    };
    const std::string problems = body([&] { setSoft(16); }, [&] { setSoft(original.rlim_cur); });
    setSoft(original.rlim_cur);
    EXPECT_EQ(problems, "");
  });
}

// A sign-in on a full disk: whichever write is refused first (the device identity when none is
// stored yet, else the profile of the account) ends the sign-in with the message and the disk's
// reason below it, shown in the window; nothing stored changes, and once the disk takes writes
// again the sign-in succeeds.
TEST(ClientAuthFullDisk, ARefusedWriteOfTheSignInTellsWhyAndKeepsWhatWasStored) {
  struct Case {
    const char* name;
    bool deviceIdStored;
    std::string (*firstLine)(const core::localization::Translations&);
  };
  const Case cases[] = {
      {"device identity", false,
       [](const core::localization::Translations& t) { return t.client().unexpectedError(); }},
      {"account profile", true,
       [](const core::localization::Translations& t) { return t.client().subscribeFailed(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inAChildWithAFullDisk([&](const auto& limit, const auto& lift) {
      SessionFixture f;
      std::string out;
      auto check = [&out](bool ok, const std::string& what) {
        if (!ok) out += what + "\n";
      };
      f.store->setBool("silent_start", true);
      if (c.deviceIdStored) f.store->setString("client_device_id", "device-0123456789abcdef");
      const std::string prefsBefore = storedFile(f);
      auto& n = f.makeNotifier();
      // The app opens its database at start, long before a disk fills: so does the test.
      check(f.rows().empty(), "a profile row before the sign-in");
      limit();
      awaitFuture(n.login("ann@example.test", "pw-ann"));
      lift();
      const std::string reason = std::strerror(EFBIG);
      const std::string message = n.state().errorMessage.value_or("");
      check(!n.state().signedIn(), "signed in on a full disk");
      check(message.rfind(c.firstLine(f.t) + "\n", 0) == 0, "message: " + message);
      check(message.find(reason) != std::string::npos, "no reason in: " + message);
      check(shownErrors(*f.logs) == std::vector<std::string>{message}, "not shown: " + message);
      check(storedFile(f) == prefsBefore, "the preferences file changed");
      check(f.rows().empty(), "a profile row was left");
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(f.home.appDir() / "configs", ec))
        check(false, "left in configs: " + e.path().filename().string());
      // With room again, the same run signs in.
      awaitFuture(n.login("ann@example.test", "pw-ann"));
      check(n.state().signedIn(), "no sign-in once the disk had room");
      return out;
    });
  }
}

// A sign-out on a full disk that stays full until the quit, whose sign-out fails the same way:
// the account's profile (its file, and its row with the link and its token) stays, and so does
// the session's record, unless the desktop had no secret store to keep the session in. Freed
// before the next start, the start removes all of it before anything may connect with it.
TEST(ClientAuthFullDisk, ASignOutTheDiskRefusedUntilTheQuitIsFinishedAtTheNextStart) {
  struct Case {
    const char* name;
    bool secretStore;  // else the session was never recorded
  };
  for (const Case c : {Case{"session recorded", true}, Case{"no secret store", false}}) {
    SCOPED_TRACE(c.name);
    inAChildWithAFullDisk([&](const auto& limit, const auto& lift) {
      SessionFixture f;
      std::string out;
      auto check = [&out](bool ok, const std::string& what) {
        if (!ok) out += what + "\n";
      };
      f.secrets.failing = !c.secretStore;
      f.store->setString("client_device_id", "device-0123456789abcdef");
      auto& n = f.makeNotifier();
      awaitFuture(n.login("ann@example.test", "pw-ann"));
      check(n.state().signedIn(), "not signed in");
      const std::string link = n.state().subscribeUrl.value_or("none");
      const auto rowsOf = [&f] { return f.rows().size(); };
      check(rowsOf() == 1, "no account profile");
      const auto configs = f.home.appDir() / "configs";
      const auto files = [&configs] {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(configs, ec)) {
          (void)e;
          ++count;
        }
        return count;
      };
      limit();
      awaitFuture(n.logout());
      awaitFuture(n.handleAppClose());
      check(rowsOf() == 1 && files() == 1, "the full disk let the profile go");
      f.notifier.reset();
      f.store.reset();
      lift();

      f.store = core::preferences::loadSharedPreferences(f.home.appDir(), f.secrets);
      auto& next = f.makeNotifier();
      awaitFuture(next.leftoversRemoved());
      check(rowsOf() == 0, "the account's profile is still stored");
      check(files() == 0, "the profile's file is still there");
      check(storedFile(f).find(link) == std::string::npos, "the preferences keep the link");
      check(!f.store->contains("client_session_user_id"), "the session's record stays");
      check(!next.state().signedIn(), "signed in again");
      return out;
    });
  }
}

// The session's record is refused by the disk after the account's profile was added: the
// session runs for this start, the user is told why it will not be restored, and no part of it
// stays stored (the cookie already written is taken back).
TEST_F(ClientAuthNotifierTest, ASessionTheDiskRefusesRunsTellsWhyAndLeavesNoPartStored) {
  store->setString("client_device_id", "device-0123456789abcdef");
  store.reset();
  bool full = false;
  store = tk::prefs::Preferences::load(
      {.file = home.appDir() / core::preferences::kPreferencesFileName,
       .keyPrefix = core::preferences::kKeyPrefix,
       .isSecret = core::preferences::isSecretPreferenceKey,
       .secrets = &secrets,
       .write = {.beforeRename = [&full](const std::filesystem::path&) {
         if (full) throw std::system_error(ENOSPC, std::generic_category(), "writing preferences");
       }}});
  const std::string before = storedFile(*this);
  auto& n = makeNotifier();
  full = true;
  awaitFuture(n.login("ann@example.test", "pw-ann"));
  full = false;
  EXPECT_TRUE(n.state().signedIn());
  EXPECT_TRUE(accountProfile().has_value());
  // Told at the sign-in, and again at each refreshed cookie the disk refuses.
  const auto shown = shownErrors(*logs);
  ASSERT_FALSE(shown.empty());
  for (const auto& m : shown) {
    EXPECT_EQ(m, "The session could not be saved: writing preferences: " +
                     std::string(std::strerror(ENOSPC)));
  }
  EXPECT_EQ(storedFile(*this), before);
  EXPECT_EQ(secrets.items.count("client_session_cookie"), 0u);
}

// The account's profile cannot be removed when a session ends (its configuration's place is
// taken by a folder with a file in it): the removal's failure is logged with its cause, and the
// session still ends as it would have: a failed sign-in with its message, the app's close signed
// out, answering the failure to the quit path.
TEST_F(ClientAuthNotifierTest, AProfileThatCannotBeRemovedIsLoggedAndTheSessionStillEnds) {
  struct Case {
    const char* name;
    bool appClose;  // else a sign-in whose link cannot be fetched
  };
  // One notifier for both: the failed sign-in's own sign-out request is answered meanwhile.
  auto& n = makeNotifier();
  for (const Case c : {Case{"failed sign-in", false}, Case{"app close", true}}) {
    SCOPED_TRACE(c.name);
    awaitFuture(n.login("ann@example.test", "pw-ann"));
    const auto profile = accountProfile();
    ASSERT_TRUE(profile);
    const auto file = home.appDir() / "configs" / (profile->id + ".json");
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "kept");
    logs->records.clear();
    if (c.appClose) {
      const window::QuitStepOutcome closed = awaitFuture(n.handleAppClose());
      ASSERT_FALSE(closed);
      EXPECT_NE(closed.error()->toString().find("cannot delete the configuration"),
                std::string::npos)
          << closed.error()->toString();
    } else {
      fake.server().set(FakeClientApi::path("subscribe_link"), TestReply{404, {}, ""});
      awaitFuture(n.login("ann@example.test", "pw-ann"));
      EXPECT_EQ(n.state().errorMessage, "Bad Response");
      // The user is told what stayed, then why the sign-in failed.
      const auto shown = shownErrors(*logs);
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(shown[0].rfind("Signing out is not finished: Could not remove the account's "
                               "profile (ProfileFailure.unexpected(error: filesystem error: "
                               "cannot delete the configuration",
                               0),
                0u)
          << shown[0];
      EXPECT_EQ(shown[1], "Bad Response");
      fake.server().clear(FakeClientApi::path("subscribe_link"));
    }
    EXPECT_FALSE(n.state().signedIn());
    EXPECT_FALSE(n.state().isProcessing);
    EXPECT_EQ(store->getString("client_session_user_id"), std::nullopt);
    bool logged = false;
    for (const auto& r : logs->records) {
      logged |=
          r.loggerName == "ClientAuthNotifier" && r.message == "failed removing client profile" &&
          r.level == core::logger::LogLevel::warning &&
          r.errorText.value_or("").find("cannot delete the configuration") != std::string::npos;
    }
    EXPECT_TRUE(logged) << logText();
    std::filesystem::remove_all(file);
  }
}

}  // namespace
}  // namespace app::features::auth
