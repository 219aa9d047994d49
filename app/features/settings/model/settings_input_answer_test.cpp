/*
 * Checks the input dialog's rules through tables of cases, without a display. Each table is run by
 * one loop, so a new case is one more row, and the last test also counts how often the validator
 * is called.
 */
#include "app/features/settings/model/settings_input_answer.h"

#include <gtest/gtest.h>

namespace app::features::settings {
namespace {

TEST(SettingsInputAnswer, ADigitsOnlyFieldTakesAsciiDigitsOnly) {
  // The two escaped strings are digits to Unicode but consist of bytes outside '0' to '9', so a
  // check that follows Unicode or the locale would fail here.
  const std::pair<const char*, bool> cases[] = {
      {"0123456789", true}, {"", true},
      {"12a", false},       {"-1", false},
      {" 1", false},        {"\xd9\xa3", false},      // ARABIC-INDIC DIGIT THREE
      {"1.5", false},       {"\xef\xbc\x91", false},  // FULLWIDTH DIGIT ONE
  };
  for (const auto& [typed, takes] : cases) EXPECT_EQ(digitsOnlyTakes(typed), takes) << typed;
}

TEST(SettingsInputAnswer, FocusGoesToOkCancelThenTheOptionalButtons) {
  using B = InputButton;
  struct Case {
    bool reset;
    bool custom;
    std::vector<InputButton> order;
  };
  // Covers the four combinations of the two flags; with both set, reset has to come before custom.
  const Case cases[] = {
      {false, false, {B::ok, B::cancel}},
      {true, false, {B::ok, B::cancel, B::reset}},
      {false, true, {B::ok, B::cancel, B::custom}},
      {true, true, {B::ok, B::cancel, B::reset, B::custom}},
  };
  for (const auto& c : cases) EXPECT_EQ(inputFocusOrder(c.reset, c.custom), c.order);
}

TEST(SettingsInputAnswer, APressClosesWithTheTextOnlyForOkPassedAndTheCustomAction) {
  using Via = InputOutcome::Via;
  const auto onlyDigits = [](const std::string& text) { return digitsOnlyTakes(text); };
  const int ok = static_cast<int>(InputButton::ok), custom = static_cast<int>(InputButton::custom);
  struct Case {
    const char* what;
    int response;
    const char* text;
    bool validated;
    std::optional<InputOutcome> outcome;
  };
  // "4x" appears with both buttons: the validator refuses it for OK, yet the custom action returns
  // it unchanged.
  const Case cases[] = {
      {"OK without a validator", ok, "x", false, InputOutcome{Via::ok, "x"}},
      {"OK passed", ok, "42", true, InputOutcome{Via::ok, "42"}},
      {"OK refused", ok, "4x", true, std::nullopt},
      {"the custom action, unvalidated", custom, "4x", true, InputOutcome{Via::customAction, "4x"}},
      {"cancel", static_cast<int>(InputButton::cancel), "42", true, std::nullopt},
      {"reset", static_cast<int>(InputButton::reset), "42", true, std::nullopt},
      {"closed by the window", -4, "42", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts at 0 for each case, so the count belongs to one call of inputOutcome().
    int asked = 0;
    std::function<bool(const std::string&)> validator;
    // Otherwise the function stays empty, which is how a dialog without a validator looks to
    // inputOutcome().
    if (c.validated) {
      validator = [&](const std::string& text) {
        ++asked;
        return onlyDigits(text);
      };
    }
    EXPECT_EQ(inputOutcome(c.response, c.text, validator), c.outcome) << c.what;
    // The condition groups as (validated and OK) ? 1 : 0, so a refused OK counts one call as well.
    EXPECT_EQ(asked, c.validated && c.response == ok ? 1 : 0) << c.what << ": asked only for OK";
  }
}

}  // namespace
}  // namespace app::features::settings
