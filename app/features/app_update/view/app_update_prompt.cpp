#include "app/features/app_update/view/app_update_prompt.h"

#include <glibmm/main.h>

namespace app::features::app_update {

using Kind = AppUpdateState::Kind;

AppUpdatePrompt::AppUpdatePrompt(AppUpdateNotifier& notifier, Options options, tk::Clock& clock)
    : notifier_(notifier), options_(std::move(options)), clock_(clock) {
  subscription_ = notifier_.changes().listen([this](const AppUpdateState& s) { changed(s); });
}

AppUpdatePrompt::~AppUpdatePrompt() { scope_.close(); }

void AppUpdatePrompt::rootViewBuilt() {
  if (started_) return;
  started_ = true;
  AppUpdateNotifier* notifier = &notifier_;
  timer_.start(clock_, kAutomaticCheckDelay, [notifier] { notifier->checkAutomatically(); });
}

void AppUpdatePrompt::changed(const AppUpdateState& state) {
  if (state.kind != Kind::available && state.kind != Kind::required) return;
  if (!state.versionInfo) return;
  const bool required = state.kind == Kind::required;
  auto entry = state.versionInfo;
  Glib::signal_idle().connect_once([this, alive = scope_.lifetime(), entry, required] {
    if (alive.expired()) return;
    AppUpdateNotifier* notifier = &notifier_;
    NewVersionDialog::Options o{options_.presentVersion, entry, !required, !required};
    NewVersionDialog::Actions a{[notifier](std::shared_ptr<const OfficialUpdateChannel> e) {
                                  return notifier->ignoreRelease(std::move(e));
                                },
                                [notifier](std::shared_ptr<const OfficialUpdateChannel> e) {
                                  return notifier->deferRelease(std::move(e));
                                },
                                options_.open};
    NewVersionDialog::show(options_.parent ? options_.parent() : nullptr, options_.translations(),
                           std::move(o), std::move(a));
  });
}

}  // namespace app::features::app_update
