/*
 * Guards the region choice and the Start action so that repeated calls have no further effect.
 */
#include "app/features/intro/notifier/intro_controller.h"

namespace app::features::intro {

void IntroController::pageBuilt() {
  if (regionChoice_ || !deps_.autoSelectRegion) return;
  // The stored future also serves as the mark that the choice has begun.
  regionChoice_ = deps_.autoSelectRegion();
}

void IntroController::start() {
  if (started_) return;
  started_ = true;
  // Walks a copy, so a listener may add or remove listeners while it is called.
  for (auto& [id, listener] : std::map(listeners_)) listener();
  using State = core::analytics::AnalyticsController::State;
  if (deps_.analytics && deps_.analytics->state() == State::off) {
    loggy().info("disabling analytics per user request");
    try {
      deps_.analytics->disableAnalytics();
    } catch (...) {
      loggy().error("could not disable analytics", std::current_exception());
    }
  }
  if (!deps_.completeIntro || !deps_.completeIntro()) {
    loggy().error("could not complete the intro");
  }
}

int IntroController::addListener(std::function<void()> listener) {
  listeners_.emplace(next_, std::move(listener));
  return next_++;
}

}  // namespace app::features::intro
