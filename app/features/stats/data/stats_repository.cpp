#include "app/features/stats/data/stats_repository.h"

namespace app::features::stats {

StatsEntity TrafficRateMeter::sample(const singbox::SingboxStats& stats) {
  const auto now = clock_.now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - at_).count();
  const bool fresh = !started_ || stats.uplinkTotal < last_.uplinkTotal ||
                     stats.downlinkTotal < last_.downlinkTotal;
  StatsEntity e{0, 0, stats.uplinkTotal, stats.downlinkTotal};
  if (!fresh && elapsed <= 0) {
    // No time to measure over: the rates stay as they were.
    e.uplink = last_.uplink;
    e.downlink = last_.downlink;
    return e;
  }
  if (!fresh) {
    e.uplink = (stats.uplinkTotal - last_.uplinkTotal) * 1000 / elapsed;
    e.downlink = (stats.downlinkTotal - last_.downlinkTotal) * 1000 / elapsed;
  }
  started_ = true;
  at_ = now;
  last_ = e;
  return e;
}

tk::Stream<StatsEvent> StatsRepositoryImpl::watchStats() {
  auto source = singbox_->watchStats();
  tk::Clock* clock = &clock_;
  return tk::Stream<StatsEvent>::create([source, clock](tk::Emitter<StatsEvent> out) {
    auto meter = std::make_shared<TrafficRateMeter>(*clock);
    auto last = std::make_shared<std::optional<StatsEntity>>();
    auto sub = std::make_shared<tk::Subscription>(source.listen(tk::Observer<singbox::SingboxStats>{
        [out, meter, last](const singbox::SingboxStats& s) {
          StatsEntity e = meter->sample(s);
          if (*last == e) return;
          *last = e;
          out.add(e);
        },
        [out](std::exception_ptr e) {
          out.add(std::unexpected(std::make_shared<StatsUnexpectedFailure>(e)));
        },
        [out] { out.close(); }}));
    return std::function<void()>([sub] { sub->cancel(); });
  });
}

}  // namespace app::features::stats
