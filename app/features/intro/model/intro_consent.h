// The consent line of the intro page, without widgets: the translated sentence cut into its
// plain parts and the one part that links to the terms page. A table without the sentence (or
// with one that does not parse) gives no parts.
#pragma once

#include <string>
#include <vector>

#include "app/core/localization/translations.h"

namespace app::features::intro {

struct ConsentPart {
  std::string text;
  bool termsLink = false;
  bool operator==(const ConsentPart&) const = default;
};
std::vector<ConsentPart> consentParts(const core::localization::Translations& t);

}  // namespace app::features::intro
