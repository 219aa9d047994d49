// What the root view does for updates: 10 s after it is first built it starts the automatic
// check (`checkAutomatically`, at most once a day), and whenever a check ends in available or
// required it opens the new-version dialog after the current frame, over the window that
// `parent` gives. A required update offers neither Ignore nor Later and cannot be dismissed.
// The notifier and the clock must outlive the prompt. Main loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/app_update/notifier/app_update_notifier.h"
#include "app/features/app_update/view/new_version_dialog.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/task_scope.h"

namespace app::features::app_update {

class AppUpdatePrompt {
 public:
  static constexpr std::chrono::seconds kAutomaticCheckDelay{10};

  struct Options {
    std::string presentVersion;  // the running app's version as shown
    std::function<Gtk::Window*()> parent;
    std::function<const core::localization::Translations&()> translations;
    std::function<bool(const std::string& url)> open;  // the browser
  };
  // Subscribes to the notifier's later states (not the current one).
  AppUpdatePrompt(AppUpdateNotifier& notifier, Options options,
                  tk::Clock& clock = tk::Clock::system());
  ~AppUpdatePrompt();

  // The root view was built: the automatic check follows in 10 s (once).
  void rootViewBuilt();

 private:
  void changed(const AppUpdateState& state);

  AppUpdateNotifier& notifier_;
  Options options_;
  tk::Clock& clock_;
  tk::Timer timer_;
  bool started_ = false;
  tk::Subscription subscription_;
  tk::TaskScope scope_;
};

}  // namespace app::features::app_update
