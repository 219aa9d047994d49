#include "tarnwick-core/config/import_left_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "tarnwick-core/config/profile_content.h"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

// The Clash proxies the conversion leaves out come back by name, or by position for a proxy
// without one; other content leaves none out.
TEST(ImportLeftOut, TheConversionNamesTheProxiesItLeavesOut) {
  const struct {
    const char* what;
    const char* content;
    std::vector<LeftOutServer> leftOut;
  } cases[] = {
      {"clash",
       "proxies:\n"
       "  - {name: ok, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n"
       "  - {name: bad one, type: snell, server: s, port: 1}\n"
       "  - {type: ss, server: s, port: 1}\n",
       {{"bad one", "unsupported proxy type \"snell\""}, {"proxy 2", "missing \"name\""}}},
      {"engine format", R"({"outbounds":[{"type":"direct","tag":"d"}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LeftOutServer> leftOut{{"stale", "from before"}};
    auto text = ParseConfigContent(c.content, nullptr, &leftOut);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(leftOut, c.leftOut);
  }
}

// The note counts for the text it was written with only, and an empty list removes it.
TEST(ImportLeftOut, TheNoteHoldsForItsOwnConfigurationOnly) {
  base::testing::TempDir dir("left-out");
  const std::string config = (dir.path() / "profile.json").string();
  const std::vector<LeftOutServer> servers{{"a", "why a"}, {"b \"quoted\"", "why b"}};
  ASSERT_TRUE(WriteImportLeftOut(config, "text one", servers));
  struct stat st {};
  ASSERT_EQ(::stat(ImportLeftOutPath(config).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadImportLeftOut(config, "text one"), servers);
  EXPECT_TRUE(ReadImportLeftOut(config, "text two").empty());
  EXPECT_TRUE(ReadImportLeftOut((dir.path() / "other.json").string(), "text one").empty());
  std::ofstream(ImportLeftOutPath(config)) << "{not json";
  EXPECT_TRUE(ReadImportLeftOut(config, "text one").empty());
  ASSERT_TRUE(WriteImportLeftOut(config, "text one", servers));
  ASSERT_TRUE(WriteImportLeftOut(config, "text one", {}));
  EXPECT_FALSE(fs::exists(ImportLeftOutPath(config)));
  EXPECT_TRUE(WriteImportLeftOut(config, "text one", {}));
}

}  // namespace
}  // namespace tarnwick::config
