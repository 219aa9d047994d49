// What the intro page does, without the page: the automatic region choice started once while the
// intro shows (not waited for), and Start, which marks itself started, disables crash reports
// when the user turned them off on the page, and writes "intro_completed" once. A failed write
// leaves Start in its started state, so it cannot be pressed again. The controller outlives the
// intro's pages (a change of language rebuilds them); main loop thread only.
#pragma once

#include <functional>
#include <map>

#include "app/core/analytics/analytics_controller.h"
#include "app/core/logger/logger.h"
#include "toolkit/async/future.h"

namespace app::features::intro {

class IntroController final : public core::logger::PresLogger {
 public:
  struct Deps {
    // The automatic region choice; it never fails.
    std::function<tk::Future<void>()> autoSelectRegion{};
    core::analytics::AnalyticsController* analytics = nullptr;
    // Writes "intro_completed" = true; false when the write failed.
    std::function<bool()> completeIntro;
  };
  explicit IntroController(Deps deps) : deps_(std::move(deps)) {}

  // The page was built: the first call starts the automatic region choice.
  void pageBuilt();
  // The Start button.
  void start();

  bool started() const { return started_; }
  bool regionChoiceStarted() const { return regionChoice_.has_value(); }
  // Told when `started` changes.
  int addListener(std::function<void()> listener);
  void removeListener(int id) { listeners_.erase(id); }

 private:
  Deps deps_;
  bool started_ = false;
  std::optional<tk::Future<void>> regionChoice_;
  std::map<int, std::function<void()>> listeners_;
  int next_ = 0;
};

}  // namespace app::features::intro
