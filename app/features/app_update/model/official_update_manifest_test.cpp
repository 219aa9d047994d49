#include "app/features/app_update/model/official_update_manifest.h"

#include <gtest/gtest.h>

namespace app::features::app_update {
namespace {

OfficialUpdateChannel release(std::string version, std::string build) {
  OfficialUpdateChannel c;
  c.version = std::move(version);
  c.buildNumber = std::move(build);
  return c;
}

TEST(SemanticVersionTest, OrdersByPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const std::vector<Case> cases = {
      {"1.0.0", "1.0.1"},
      {"1.9.0", "1.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1", "1.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(SemanticVersion::parse(c.lower), SemanticVersion::parse(c.higher))
        << c.lower << " < " << c.higher;
  }
  EXPECT_EQ(SemanticVersion::parse("1.4"), SemanticVersion::parse("1.4.0"));
  EXPECT_EQ(SemanticVersion::parse("1.4.0+a"), SemanticVersion::parse("1.4.0+b"));
  EXPECT_EQ(SemanticVersion::parse("1.4.0.9"), SemanticVersion::parse("1.4.0"));
}

TEST(SemanticVersionTest, RejectsOtherShapesWithTheExactMessages) {
  for (const char* bad : {"v1.4.0", "1..0", "1.0.0-", "1.0.0-a..b", "1.0.0+", "x", "1.0.0 "}) {
    try {
      SemanticVersion::parse(bad);
      ADD_FAILURE() << bad;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "Not a properly formatted version string") << bad;
    }
  }
  try {
    SemanticVersion::parse("");
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Cannot parse empty string into version");
  }
}

TEST(OfficialUpdateChannelTest, NewerByVersionThenBuildNumber) {
  struct Case {
    const char* version;
    const char* build;
    const char* appBuild;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.4.0", "53", "52", true},  {"1.4.0", "52", "52", false},
      {"1.4.0", "100", "52", true}, {"1.4.0", "52a", "100", true},
      {"1.4.1", "1", "52", true},   {"1.4.0-beta.1", "99", "52", false},
      {"1.4", "53", "52", true},    {"1.3.9", "999", "52", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release(c.version, c.build).isNewerThan("1.4.0", c.appBuild), c.newer)
        << c.version << "/" << c.build << " vs 1.4.0/" << c.appBuild;
  }
  EXPECT_THROW(release("v1.5.0", "1").isNewerThan("1.4.0", "52"), FormatError);
}

TEST(OfficialUpdateChannelTest, RequiredWhenMandatoryOrBelowTheMinimum) {
  auto c = release("1.5.0", "1");
  EXPECT_FALSE(c.requiresUpdateFor("1.4.0"));
  c.minimumVersion = "1.4.1";
  EXPECT_TRUE(c.requiresUpdateFor("1.4.0"));
  EXPECT_FALSE(c.requiresUpdateFor("1.4.1"));
  c.minimumVersion.reset();
  c.mandatory = true;
  EXPECT_TRUE(c.requiresUpdateFor("9.9.9"));
}

TEST(UpdateChannelTest, UnknownSettingFallsBackToAppImage) {
  EXPECT_EQ(UpdateChannel::fromSetting("linux_deb"), "linux_deb");
  EXPECT_EQ(UpdateChannel::fromSetting("amiga"), "linux_appimage");
  EXPECT_EQ(UpdateChannel::current(), "linux_appimage");
}

}  // namespace
}  // namespace app::features::app_update
