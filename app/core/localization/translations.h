// Building the translation root of a locale. English is always available; another locale's table
// becomes available with its first successful `build` and stays so for the process, after which
// `buildSync` constructs its root at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/localization/app_locale.h"
#include "app/gen/strings.h"

namespace app::core::localization {

using app::gen::Translations;

// The texts of the language in use, asked at each use: what keeps a source instead of a root
// writes its next message in the language chosen since. The root it answers must live until the
// next call.
using TranslationsSource = std::function<const Translations&()>;

// Makes the locale's table available (the first time) and returns a new root of it. Fails when
// the table cannot be made available, for example when this build carries no table for it.
std::expected<std::unique_ptr<Translations>, std::string> build(AppLocale locale);

// A new root of the locale, whose table must already be available (English always is, another
// locale after a successful `build`); fails otherwise, which is an error of the caller.
std::expected<std::unique_ptr<Translations>, std::string> buildSync(AppLocale locale);

// Whether `build` has made the locale's table available in this process.
bool isLoaded(AppLocale locale);

// The locales whose tables are part of this build, in `AppLocale` order: the ones the language
// chooser offers. English is always among them.
std::vector<AppLocale> availableLocales();

}  // namespace app::core::localization
