#include "app/core/localization/translations.h"

#include <atomic>

namespace app::core::localization {

namespace {

// One bit per locale whose table is available. English is always available.
std::atomic<unsigned> loadedTables{1u << static_cast<unsigned>(AppLocale::en)};

unsigned bit(AppLocale locale) { return 1u << static_cast<unsigned>(locale); }

}  // namespace

bool isLoaded(AppLocale locale) { return (loadedTables.load() & bit(locale)) != 0; }

std::expected<std::unique_ptr<Translations>, std::string> build(AppLocale locale) {
  if (!app::gen::hasGeneratedTable(locale)) {
    return std::unexpected("the translation table of " + toString(locale) +
                           " is not part of this build");
  }
  loadedTables.fetch_or(bit(locale));
  return app::gen::makeGeneratedTranslations(locale);
}

std::vector<AppLocale> availableLocales() {
  std::vector<AppLocale> out;
  for (AppLocale locale : kAllLocales) {
    if (app::gen::hasGeneratedTable(locale)) out.push_back(locale);
  }
  return out;
}

std::expected<std::unique_ptr<Translations>, std::string> buildSync(AppLocale locale) {
  if (!isLoaded(locale)) {
    return std::unexpected("the translation table of " + toString(locale) + " is not loaded");
  }
  return app::gen::makeGeneratedTranslations(locale);
}

}  // namespace app::core::localization
