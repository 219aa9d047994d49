// The providers below the connection notifier replaced by fakes, in one container on a virtual
// clock (header-only; tests only): a preferences store in a private data home, the fake
// connection and profile repositories and the visible nodes. A test whose pages need more
// (the proxies' repository) passes its overrides to `reset`.
#pragma once

#include <memory>

#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/connection/data/connection_providers.h"
#include "app/features/connection/testing/fake_connection_repository.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "app/features/profile/testing/fake_profile_repository.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/prefs/secret_store.h"
#include "toolkit/state/container.h"

namespace app::features::connection::testing {

struct ConnectionTestRig {
  ConnectionTestRig() { reset(); }

  // A fresh container over fresh repositories (the store stays), with `extra` overrides.
  void reset(std::vector<tk::state::Override> extra = {}) {
    container.reset();
    repo = std::make_shared<FakeConnectionRepository>();
    profiles = std::make_shared<profile::testing::FakeProfileRepository>();
    nodes = std::make_shared<FakeVisibleNodes>();
    std::vector<tk::state::Override> overrides{
        core::preferences::sharedPreferencesProvider.overrideWithValue(store.get()),
        connectionRepositoryProvider.overrideWithValue(std::shared_ptr<ConnectionRepository>(repo)),
        profile::profileRepositoryProvider.overrideWithValue(
            std::shared_ptr<profile::ProfileRepository>(profiles)),
        visibleNodesProvider.overrideWithValue(std::shared_ptr<VisibleNodes>(nodes))};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    container = std::make_unique<tk::state::Container>(std::move(overrides), clock);
  }
  void setActive(std::optional<profile::ProfileEntity> p) {
    profiles->active.add(
        profile::ProfileResult<std::optional<profile::ProfileEntity>>(std::move(p)));
    tk::drainMainLoop();
  }

  tk::VirtualClock clock;
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
  std::shared_ptr<FakeConnectionRepository> repo;
  std::shared_ptr<profile::testing::FakeProfileRepository> profiles;
  std::shared_ptr<FakeVisibleNodes> nodes;
  std::unique_ptr<tk::state::Container> container;
};

}  // namespace app::features::connection::testing
