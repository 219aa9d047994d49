// The options in force, configuration building, parsing and generation on a fake builder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/testing/core_fixture.h"

namespace tarnwick::testing {
namespace {

using ConfigOperations = CoreFixture;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ConfigOperations, ChangeCoreSettingsStoresTheDocumentAndInstallsIt) {
  EXPECT_EQ(core->currentOptions(), nullptr);
  builder->defaultAsIs = false;
  auto out = core->ChangeCoreSettings({R"({"execute-config-as-is":true})"});
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(core->currentOptions()->ExecuteConfigAsIs());

  // An empty document installs the defaults and leaves the stored one alone.
  EXPECT_FALSE(core->ChangeCoreSettings({""}).error);
  EXPECT_FALSE(core->currentOptions()->ExecuteConfigAsIs());
  auto table = *db::GetTable<db::AppSettings>(TableOptionsFor());
  EXPECT_EQ(table.Get(db::kCoreSettingsJson)->Value, R"({"execute-config-as-is":true})");

  // A document that is not JSON fails, is stored all the same and leaves the defaults in force.
  auto bad = core->ChangeCoreSettings({"not json"});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, "invalid character in options");
  EXPECT_EQ(table.Get(db::kCoreSettingsJson)->Value, "not json");
  ASSERT_NE(core->currentOptions(), nullptr);
}

TEST_F(ConfigOperations, BuildPathFollowsTheRawFlagAndTheOptions) {
  StartRequest r;
  r.config_content = R"({"outbounds":[]})";
  ASSERT_TRUE(core->BuildConfig(r));  // no options yet: legacy path with the defaults
  EXPECT_EQ(builder->legacyBuilds.load(), 1);
  r.enable_raw_config = true;
  ASSERT_TRUE(core->BuildConfig(r));
  EXPECT_EQ(builder->fullBuilds.load(), 1);
  r.enable_raw_config = false;
  core->ChangeCoreSettings({"{}"});  // defaults: execute-config-as-is
  ASSERT_TRUE(core->BuildConfig(r));
  EXPECT_EQ(builder->fullBuilds.load(), 2);
}

TEST_F(ConfigOperations, ParseChecksStagedContentBeforeReplacingTheProfile) {
  core->ChangeCoreSettings({"{}"});
  std::string staged = file("staged.json", R"({"outbounds":[]})");
  std::string profile = dir + "/configs/p1.json";
  auto ok = core->Parse({"", profile, staged, false});
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ToJson(*ok.record).dump(), R"({"content":"{\"outbounds\":[]}"})");
  EXPECT_EQ(slurp(profile), R"({"outbounds":[]})");
  struct stat st {};
  ASSERT_EQ(stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the servers' credentials

  std::string rejected = file("rejected.json", R"({"invalid":1})");
  auto bad = core->Parse({"", profile, rejected, false});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, "decode config: unknown field \"invalid\"");
  EXPECT_EQ(ToJson(*bad.record).dump(),
            R"({"response_code":1,"message":"decode config: unknown field \"invalid\""})");
  EXPECT_EQ(slurp(profile), R"({"outbounds":[]})");

  auto unreadable = core->Parse({"", "", "", false});
  EXPECT_FALSE(unreadable.record);
  EXPECT_EQ(unreadable.error->message, "the profile is empty: no content and no file to read");
}

TEST_F(ConfigOperations, ParseOnTheLegacyPathConvertsTheContent) {
  builder->defaultAsIs = false;
  core->ChangeCoreSettings({"{}"});
  auto out = core->Parse({"vmess://x", "", "", false});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.record->content, "converted:vmess://x");
  auto bad = core->Parse({"broken", "", "", false});
  EXPECT_EQ(bad.record->message, "cannot convert profile");
}

TEST_F(ConfigOperations, GenerateConfigInstallsDefaultsAndEncodesTheBuild) {
  std::string profile = file("p.json", R"({"outbounds":[{"type":"direct","tag":"d"}]})");
  auto out = core->GenerateConfig({profile, "", false});
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.record->config_content,
            "{\n  \"outbounds\": [\n    {\n      \"type\": \"direct\",\n      \"tag\": \"d\"\n    "
            "}\n  ]\n}\n");
  EXPECT_NE(core->currentOptions(), nullptr);

  auto missing = core->GenerateConfig({dir + "/none.json", "", false});
  EXPECT_FALSE(missing.record);
  EXPECT_EQ(missing.error->message, "open " + dir + "/none.json: No such file or directory");
}

TEST_F(ConfigOperations, FaultsInParseAndGenerateAreFailuresThatKeepTheEngineRunning) {
  auto running = StartWith({Plain("A")});
  core->ChangeCoreSettings({"{}"});
  builder->fault = true;
  auto parsed = core->Parse({"{}", "", "", false});
  EXPECT_FALSE(parsed.record);
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->message, "parse panic: builder exploded");

  std::string profile = file("p.json", "{}");
  auto generated = core->GenerateConfig({profile, "", false});
  ASSERT_TRUE(generated.error);
  EXPECT_EQ(generated.error->message, "generateConfig panic: builder exploded");

  EXPECT_EQ(core->state(), CoreStates::STARTED);
  EXPECT_EQ(running->closed.load(), 0);
  EXPECT_EQ(Pauses().size(), 2u);
  auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("FATAL CONFIG ", 0) == 0; }),
            2);
}

TEST_F(ConfigOperations, SetupAppliesTheStoredDocumentAndRefusesOtherModes) {
  core->ChangeCoreSettings({R"({"execute-config-as-is":false})"});
  makeCore();  // a new process's core on the same tables
  SetupRequest request;
  request.working_dir = dir;
  request.listen = "127.0.0.1:27820";
  EXPECT_FALSE(core->Setup(request, nullptr));
  ASSERT_NE(core->currentOptions(), nullptr);
  EXPECT_FALSE(core->currentOptions()->ExecuteConfigAsIs());
  auto lines = Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "DEBUG CORE Setup mode 0 listen=127.0.0.1:27820\n"),
      lines.end());

  makeCore();
  request.mode = SetupMode::GRPC_BACKGROUND;
  auto refused = core->Setup(request, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "legacy gRPC runtime is disabled in this build");
  EXPECT_EQ(core->currentOptions(), nullptr);  // the options were not applied

  // A stored document that no longer decodes is logged and setup goes on with the defaults.
  core->ChangeCoreSettings({"not json"});
  makeCore();
  request.mode = SetupMode::OLD;
  EXPECT_FALSE(core->Setup(request, nullptr));
  lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG CORE ChangeCoreSettings: invalid character in options"),
            lines.end());
}

}  // namespace
}  // namespace tarnwick::testing
