// The stats the views show: `statsRepositoryProvider` over the core bridge, and
// `statsNotifierProvider`, the repository's figures while the connection is up (a failure shows
// as zero traffic, without a log line) and a single zero value otherwise. The notifier is built
// again whenever the connection goes up or down, and dropped 10 s after its last view went.
// Main loop thread only.
#pragma once

#include <chrono>
#include <memory>

#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/data/stats_repository.h"
#include "app/singbox/singbox_service_provider.h"
#include "toolkit/state/provider.h"
#include "toolkit/state/stream_provider.h"

namespace app::features::stats {

inline const tk::state::Provider<std::shared_ptr<StatsRepository>> statsRepositoryProvider{
    [](tk::state::Ref& ref) -> std::shared_ptr<StatsRepository> {
      return std::make_shared<StatsRepositoryImpl>(ref.watch(singbox::singboxServiceProvider),
                                                   ref.container().clock());
    },
    {.name = "statsRepositoryProvider"}};

inline const tk::state::StreamProvider<StatsEntity> statsNotifierProvider{
    [](tk::state::Ref& ref) -> tk::Stream<StatsEntity> {
      const auto& running = ref.watch(connection::serviceRunningProvider);
      const bool* up = running.valueOrNull();
      if (up == nullptr || !*up) return tk::Stream<StatsEntity>::value(StatsEntity::empty());
      return ref.watch(statsRepositoryProvider)->watchStats().map([](const StatsEvent& e) {
        return e ? *e : StatsEntity::empty();
      });
    },
    {.name = "statsNotifierProvider",
     .autoDispose = true,
     .disposeDelay = std::chrono::seconds(10)}};

}  // namespace app::features::stats
