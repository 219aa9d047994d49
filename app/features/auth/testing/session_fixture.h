// The pieces of a signed-in session in tests (header-only): the fake service on loopback, the
// preferences over an in-memory secret store, the real profile repository over a temporary app
// directory over the shared fake core, the subscription profile sync, a recording connection and a
// virtual clock. `makeNotifier` builds the session over them, so a test may prepare the
// preferences first.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/core/database/app_database.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/auth/notifier/account_session.h"
#include "app/features/auth/data/client_auth_repository.h"
#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/auth/testing/await_future.h"
#include "app/features/auth/testing/fake_client_api.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/testing/profile_test_store.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/prefs/secret_store.h"

namespace app::features::auth::testing {

inline constexpr char kTestProfileName[] = "vexlane.test";

class RecordingConnection final : public SessionConnection {
 public:
  int aborts = 0;
  // The failure the next aborts answer; none: they succeed.
  core::model::FailurePtr failure;
  tk::Future<core::model::Either<tk::Unit>> abortConnection() override {
    ++aborts;
    if (failure)
      return tk::makeValueFuture(core::model::Either<tk::Unit>(std::unexpected(failure)));
    return tk::makeValueFuture(core::model::Either<tk::Unit>(tk::Unit{}));
  }
};

struct SessionFixture {
  SessionFixture()
      : logs(core::testing::recordLogs()),
        store(core::preferences::loadSharedPreferences(home.appDir(), secrets)),
        database([this] { return home.appDir(); }),
        dao(database),
        http(std::chrono::seconds(5), "Vexlane-test"),
        profiles(
            dao, profile::ProfilePathResolver(home.appDir()), core,
            [] { return tk::makeValueFuture(nlohmann::ordered_json::object()); }, http),
        sync(
            profiles, dao, profile::ProfilePathResolver(home.appDir()), kTestProfileName,
            [this]() -> const core::localization::Translations& { return *texts; }, clock) {
    fake.addAccount({"ann@example.test", "pw-ann", "42"});
    awaitFuture(core->init());
    awaitFuture(profiles.init());
  }

  // A test ends only once the session's requests have their answers, so none arrives later.
  ~SessionFixture() {
    if (notifier) tk::runUntil([&] { return notifier->keepAlivesInFlight() == 0; });
    if (session) tk::runUntil([&] { return session->auth().keepAlivesInFlight() == 0; });
  }

  // The whole account as the app puts it together, over the same pieces.
  AccountSession& makeSession() {
    session = std::make_unique<AccountSession>(AccountSessionDeps{
        .store = store.get(),
        .profiles = &profiles,
        .rows = &dao,
        .workingDir = home.appDir(),
        .appDir = home.appDir(),
        .translations = [this]() -> const core::localization::Translations& { return *texts; },
        .connection = &connection,
        .appVersion = [] { return std::string("1.4.2"); },
        .endpoint = endpoint(),
        .profileName = kTestProfileName,
        .clock = &clock});
    return *session;
  }

  ClientApiEndpoint endpoint() const {
    return {fake.apiUrl(), FakeClientApi::kClientKey, "singbox"};
  }
  ClientAuthNotifier& makeNotifier(std::string version = "1.4.2") {
    if (notifier) tk::runUntil([&] { return notifier->keepAlivesInFlight() == 0; });
    auto service = std::make_shared<ClientAuthApiService>(endpoint(), clock);
    repository = std::make_shared<ClientAuthRepository>(service, clientDeviceIdSource(*store));
    notifier = std::make_unique<ClientAuthNotifier>(ClientAuthServices{
        .repository = repository,
        .store = store.get(),
        .profiles = &sync,
        .connection = &connection,
        .translations = [this]() -> const core::localization::Translations& { return *texts; },
        .appVersion = [version] { return version; },
        .clock = &clock});
    return *notifier;
  }
  // Runs what is pending on the main loop, then the loop until `done` holds (answers of requests
  // in flight arrive meanwhile); false when it does not within the guard.
  bool settleUntil(const std::function<bool()>& done) {
    tk::drainMainLoop();
    return tk::runUntil(done, std::chrono::seconds(10));
  }
  // The session's clock has a timer due within `within`: a retry or a time-out is waiting.
  bool timerDueWithin(tk::Duration within) const {
    tk::Duration in{};
    return clock.nextDue(&in) && in <= within;
  }
  std::size_t requestCount(const std::string& call) const {
    return fake.server().requests(FakeClientApi::path(call)).size();
  }
  std::vector<profile::ProfileEntry> rows() { return database.profileEntries().all(); }

  core::testing::TempDataHome home;
  std::shared_ptr<core::testing::RecordingPrinter> logs;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store;
  core::database::AppDatabase database;
  profile::ProfileDao dao;
  // The shared fake core, writing checked configurations as the core does.
  ::app::testing::FakeCore& fakeCore = profile::testing::freshFakeCore();
  std::shared_ptr<singbox::SingboxService> core =
      ::app::singbox::testing::bridgeOver(::base::testing::built(VEX_FAKE_CORE_LIBRARY));
  core::http_client::DioHttpClient http;
  profile::ProfileRepositoryImpl profiles;
  core::localization::Translations t;
  // The texts the session asks for at each message: English unless a test changes language.
  const core::localization::Translations* texts = &t;
  tk::VirtualClock clock;
  ClientProfileSync sync;
  RecordingConnection connection;
  FakeClientApi fake;
  std::shared_ptr<ClientAuthRepository> repository;
  std::unique_ptr<ClientAuthNotifier> notifier;
  std::unique_ptr<AccountSession> session;
};

}  // namespace app::features::auth::testing
