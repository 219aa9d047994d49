// The suggestions of the settings input dialog while the user types: the candidates that contain
// the typed text (ignoring case) when there are two or more; otherwise the typed text itself
// followed by every candidate that differs from it.
#pragma once

#include <string>
#include <vector>

namespace app::features::settings {

std::vector<std::string> inputSuggestions(const std::string& typed,
                                          const std::vector<std::string>& candidates);

}  // namespace app::features::settings
