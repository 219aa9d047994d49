#include "app/core/app_info/app_info.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"

namespace app::core::app_info {
namespace {

TEST(AppInfo, UserAgentVersionAndSummary) {
  AppInfoEntity info{"Vexlane",   "1.2.3",          "45", Release::general, "linux",
                     "Linux 6.1", Environment::prod};
  EXPECT_EQ(info.userAgent(), "Vexlane/1.2.3 (linux) like ClashMeta v2ray sing-box");
  EXPECT_EQ(info.presentVersion(), "1.2.3");
  EXPECT_EQ(info.format(), "Vexlane v1.2.3 (45) [prod]\ngeneral release\nlinux [Linux 6.1]");
  info.environment = Environment::dev;
  EXPECT_EQ(info.presentVersion(), "1.2.3 dev");
  EXPECT_EQ(readRelease("google-play"), Release::googlePlay);
  EXPECT_EQ(readRelease(""), Release::general);
  EXPECT_EQ(readRelease("googlePlay"), Release::general);
  EXPECT_EQ(apiUrl().back(), '/');
}

TEST(AppInfo, ClientCoreTypeIsTheBuildsOrSingbox) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "singbox"}, {"  \t", "singbox"}, {" Clash ", "clash"}, {"SingBox", "singbox"}};
  for (const auto& [setting, want] : cases) EXPECT_EQ(clientCoreTypeOf(setting), want) << setting;
}

TEST(AppInfo, DirectoriesLiveUnderTheDataHomeAndAreCreated) {
  testing::TempDataHome home;
  auto dirs = AppDirectories::build();
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(dirs->baseDir, home.appDir());
  EXPECT_EQ(dirs->workingDir, dirs->baseDir);
  EXPECT_EQ(dirs->tempDir, home.appDir() / "tmp");
  EXPECT_TRUE(std::filesystem::is_directory(dirs->tempDir));
  EXPECT_EQ(AppDirectories::getDatabaseDirectory(), home.appDir());

  // A file where the directory belongs fails the build with the reason.
  testing::TempDataHome blocked;
  { std::ofstream(blocked.appDir()) << "x"; }
  auto failed = AppDirectories::build();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("app.vexlane.com"), std::string::npos);
}

}  // namespace
}  // namespace app::core::app_info
