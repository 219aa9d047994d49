// The plain text of a translation key, for the desktop-integration views that look their texts
// up by key. A key that is missing or not plain answers the key itself, so a gap in a table shows
// up on screen instead of an empty label.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "app/core/localization/translations.h"

namespace app::core::localization {

inline std::string translatedText(const core::localization::Translations& t, std::string_view key) {
  auto value = t[key];
  if (value) {
    if (auto* text = std::get_if<std::string>(&*value)) return *text;
  }
  return std::string(key);
}

}  // namespace app::core::localization
