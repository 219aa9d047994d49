/*
 * Renders the translated consent sentence with a marker action on its link, then reads that marker
 * back to tell link from plain text.
 */
#include "app/features/intro/model/intro_consent.h"

namespace app::features::intro {

std::vector<ConsentPart> consentParts(const core::localization::Translations& t) {
  auto value = t["intro.termsAndPolicyCaution"];
  const auto* rich = value ? std::get_if<core::localization::RichText>(&*value) : nullptr;
  if (rich == nullptr) return {};
  // The "tap" part is the link; its action is the view's.
  auto spans = (*rich)({{"tap", [](std::string_view label) {
                           // The empty lambda still counts as a set action, which the cast to bool
                           // below relies on.
                           return core::localization::TextSpan{std::string(label), [] {}};
                         }}});
  if (!spans) return {};
  std::vector<ConsentPart> parts;
  for (const auto& span : *spans) parts.push_back({span.text, static_cast<bool>(span.onTap)});
  return parts;
}

}  // namespace app::features::intro
