/*
 * Searches the candidates by case-folded substring and falls back to the whole list when that
 * finds fewer than two.
 */
#include "app/features/settings/model/settings_input_suggestions.h"

#include <glibmm/ustring.h>

namespace app::features::settings {

std::vector<std::string> inputSuggestions(const std::string& typed,
                                          const std::vector<std::string>& candidates) {
  const Glib::ustring needle = Glib::ustring(typed).casefold();
  std::vector<std::string> matches;
  for (const auto& c : candidates) {
    // Folding both sides makes "AB" match "xaby"; an empty needle matches each candidate.
    if (Glib::ustring(c).casefold().raw().find(needle.raw()) != std::string::npos)
      matches.push_back(c);
  }
  // A single match is not returned alone: it appears among the others below.
  if (matches.size() >= 2) return matches;
  std::vector<std::string> out{typed};
  for (const auto& c : candidates) {
    if (c != typed) out.push_back(c);
  }
  return out;
}

}  // namespace app::features::settings
