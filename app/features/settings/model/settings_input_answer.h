// How the settings input dialog answers, without its widgets: which text a digits-only field
// takes, the dialog's buttons and their focus order after the field, and what a press closes the
// dialog with (OK the entered text when the validator passes it, the custom action the text
// always, anything else nothing).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::features::settings {

// What the input dialog closed with: OK (the validator passed) or the custom action, with the
// entered text.
struct InputOutcome {
  enum class Via { ok, customAction };
  Via via;
  std::string text;
  bool operator==(const InputOutcome&) const = default;
};

// The dialog's buttons, by their response ids.
enum class InputButton { ok = 1, cancel, reset, custom };

// Whether a digits-only field takes `typed` (UTF-8): ASCII digits only.
bool digitsOnlyTakes(const std::string& typed);

// OK, Cancel, then Reset and the custom action when the dialog has them.
std::vector<InputButton> inputFocusOrder(bool hasReset, bool hasCustomAction);

// What the response `response` closes the dialog with; `validator` (when set) is asked only
// for OK.
std::optional<InputOutcome> inputOutcome(int response, const std::string& text,
                                         const std::function<bool(const std::string&)>& validator);

}  // namespace app::features::settings
