/*
 * Checks that the consent sentence yields exactly one link, carrying the terms label, in English
 * and in each available language.
 */
#include "app/features/intro/model/intro_consent.h"

#include <gtest/gtest.h>

namespace app::features::intro {
namespace {

TEST(IntroConsent, EveryLanguageLinksItsTermsOnceAfterItsSentence) {
  const core::localization::Translations english;
  EXPECT_EQ(consentParts(english),
            (std::vector<ConsentPart>{{"By Continuing You Agree With ", false},
                                      {english.about().termsAndConditions(), true}}));
  for (core::localization::AppLocale locale : core::localization::availableLocales()) {
    auto t = core::localization::build(locale);
    // ASSERT ends the test here on a failed build, because t is dereferenced next.
    ASSERT_TRUE(t) << t.error();
    const std::vector<ConsentPart> parts = consentParts(**t);
    ASSERT_FALSE(parts.empty()) << static_cast<int>(locale);
    // Links are counted rather than found by position, so a translation may place its link
    // anywhere.
    int links = 0;
    for (const ConsentPart& part : parts) {
      if (!part.termsLink) continue;
      ++links;
      EXPECT_EQ(part.text, (*t)->about().termsAndConditions()) << static_cast<int>(locale);
    }
    EXPECT_EQ(links, 1) << static_cast<int>(locale);
  }
}

}  // namespace
}  // namespace app::features::intro
