// The options-changed flag and the operations on all core options at once. The flag is true when
// the options changed, while connected, away from the document last applied to the core (the
// connection wrapper offers a reconnect then); it is evaluated on every change of the document,
// at most once per 100 ms burst, and is false after every build. Reset, export to the clipboard
// and import from it work through `ConfigOptions::preferences`. Main loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/logger/logger.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "toolkit/async/clock.h"
#include "toolkit/state/async_notifier.h"
#include "toolkit/state/provider.h"

namespace app::features::config_option {

// What the flag reads of the connection layer.
class AppliedOptionsSource {
 public:
  virtual ~AppliedOptionsSource() = default;
  // Whether the connection status is Connected.
  virtual bool connected() const = 0;
  // The document last handed to the core at connect or reconnect (its region may be the one the
  // connection layer derived from the selected server); none before the first connect.
  virtual std::optional<SingboxConfigOption> lastAppliedOption() const = 0;
};

// The clipboard's plain text.
class OptionsClipboard {
 public:
  virtual ~OptionsClipboard() = default;
  // The callback receives none when the clipboard holds no text.
  virtual void readText(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void setText(std::string_view text) = 0;
};

// Empty until the connection layer and the desktop provide them: never connected, no clipboard.
inline const tk::state::Provider<std::shared_ptr<AppliedOptionsSource>>
    appliedOptionsSourceProvider(
        [](tk::state::Ref&) { return std::shared_ptr<AppliedOptionsSource>(); },
        {.name = "appliedOptionsSourceProvider"});
inline const tk::state::Provider<std::shared_ptr<OptionsClipboard>> optionsClipboardProvider(
    [](tk::state::Ref&) { return std::shared_ptr<OptionsClipboard>(); },
    {.name = "optionsClipboardProvider"});

class ConfigOptionNotifier final : public tk::state::AsyncNotifier<bool>,
                                   public core::logger::AppLogger {
 public:
  tk::Future<bool> build() override;

  // Resets every option of `preferences`, in order, then builds the flag again (false).
  tk::Future<void> resetOption();
  // Puts the document, indented by two spaces, on the clipboard; with `excludePrivate` the
  // credential and account-id members are left out. Answers whether the clipboard was written.
  tk::Future<bool> exportJsonToClipboard(bool excludePrivate = true);
  // Sets every option of `preferences` found in the clipboard's JSON object; false when the
  // clipboard held no text or the text is no JSON.
  tk::Future<bool> importFromClipboard();
  // The same import from a text (what the clipboard gave).
  bool importJson(const std::string& text);

 private:
  void evaluate(const SingboxConfigOption* previous, const SingboxConfigOption& next);

  std::optional<tk::Clock::TimePoint> lastEvaluation_;
};

inline const tk::state::AsyncNotifierProvider<ConfigOptionNotifier> configOptionNotifierProvider(
    {.name = "configOptionNotifierProvider"});

}  // namespace app::features::config_option
