/*
 * Decides what the settings input dialog accepts and answers, in plain functions that keep no
 * state between calls.
 */
#include "app/features/settings/model/settings_input_answer.h"

#include <algorithm>

namespace app::features::settings {

// Works byte by byte: the bytes of a non-ASCII UTF-8 character all lie outside '0' to '9'. Empty
// text passes.
bool digitsOnlyTakes(const std::string& typed) {
  return std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<InputButton> inputFocusOrder(bool hasReset, bool hasCustomAction) {
  std::vector<InputButton> order{InputButton::ok, InputButton::cancel};
  if (hasReset) order.push_back(InputButton::reset);
  if (hasCustomAction) order.push_back(InputButton::custom);
  return order;
}

std::optional<InputOutcome> inputOutcome(int response, const std::string& text,
                                         const std::function<bool(const std::string&)>& validator) {
  if (response == static_cast<int>(InputButton::ok)) {
    // An empty std::function would throw if called, so it is tested first.
    if (validator && !validator(text)) return std::nullopt;
    return InputOutcome{InputOutcome::Via::ok, text};
  }
  if (response == static_cast<int>(InputButton::custom)) {
    return InputOutcome{InputOutcome::Via::customAction, text};
  }
  // Cancel, reset and GTK's own negative ids end here.
  return std::nullopt;
}

}  // namespace app::features::settings
