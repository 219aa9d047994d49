#include "toolkit/uiengine/project.h"

#include <gtest/gtest.h>

namespace tk::uiengine {
namespace {

TEST(Project, DefaultPlacesAreBesideTheProgram) {
  auto project = Project::createDefault();
  const auto dir = programDirectory();
  EXPECT_EQ(project->appLibraryPath(), dir / "lib" / "app_ui.so");
  EXPECT_EQ(project->assetsDirectory(), dir / "data");
  EXPECT_TRUE(project->entryArguments().empty());
}

TEST(Project, EntryArgumentsAreCopiedInOrder) {
  Project project("/a", "/b/app.so");
  const char* argv[] = {"first", "second arg", nullptr};
  project.setEntryArguments(argv);
  EXPECT_EQ(project.entryArguments(), (std::vector<std::string>{"first", "second arg"}));
  project.setEntryArguments(static_cast<const char* const*>(nullptr));
  EXPECT_TRUE(project.entryArguments().empty());
}

TEST(Project, AssetKeysStayInsideTheAssetsDirectory) {
  Project project("/opt/app/data", "/opt/app/lib/app_ui.so");
  struct Case {
    const char* key;
    std::optional<std::filesystem::path> path;
  };
  const Case cases[] = {
      {"assets/images/tray_icon.png", "/opt/app/data/assets/images/tray_icon.png"},
      {"assets/./images/logo.svg", "/opt/app/data/assets/images/logo.svg"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"../secret", std::nullopt},
      {"assets/../../secret", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project.assetPath(c.key), c.path) << c.key;
  }
}

}  // namespace
}  // namespace tk::uiengine
