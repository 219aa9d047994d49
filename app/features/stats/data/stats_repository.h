// The traffic figures of the running engine as a stream of `StatsEntity` values (or failures),
// over the core bridge's shared traffic watcher.
//
// The core's `uplink` and `downlink` count the bytes moved since its own previous refresh (about
// 250 ms), while the bridge reads them every 500 ms and the views show bytes per second. So the
// rates are worked out here from the change of the totals over the time that passed between two
// readings (on the given clock); the first reading, and one whose totals went down (a new engine),
// starts afresh with a rate of 0. Repeated equal values are dropped. Main loop thread only.
#pragma once

#include <expected>
#include <memory>

#include "app/features/stats/model/stats_entity.h"
#include "app/singbox/singbox_service.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/stream.h"

namespace app::features::stats {

using StatsEvent = std::expected<StatsEntity, StatsFailurePtr>;

class StatsRepository {
 public:
  virtual ~StatsRepository() = default;
  virtual tk::Stream<StatsEvent> watchStats() = 0;
};

// Turns successive readings into rates; one per stream listener.
class TrafficRateMeter {
 public:
  explicit TrafficRateMeter(tk::Clock& clock) : clock_(clock) {}
  StatsEntity sample(const singbox::SingboxStats& stats);

 private:
  tk::Clock& clock_;
  bool started_ = false;
  tk::Clock::TimePoint at_{};
  StatsEntity last_;
};

class StatsRepositoryImpl final : public StatsRepository {
 public:
  explicit StatsRepositoryImpl(std::shared_ptr<singbox::SingboxService> singbox,
                               tk::Clock& clock = tk::Clock::system())
      : singbox_(std::move(singbox)), clock_(clock) {}
  tk::Stream<StatsEvent> watchStats() override;

 private:
  std::shared_ptr<singbox::SingboxService> singbox_;
  tk::Clock& clock_;
};

}  // namespace app::features::stats
