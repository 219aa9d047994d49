// The result forms of the exports, built from the outcomes of a core on fakes.
#include "tarnwick-core/platform/desktop/export_results.h"

#include <gtest/gtest.h>

#include "tarnwick-core/testing/core_fixture.h"
#include "tarnwick-core/viruz/envelope.h"

namespace tarnwick::testing {
namespace {

using platform::desktop::CoreInfoEnvelope;
using platform::desktop::ErrorTextResult;
using platform::desktop::RecordEnvelope;
using platform::desktop::ValueEnvelope;

using ExportResults = CoreFixture;

TEST_F(ExportResults, SelectionAndUrlTestEnvelopes) {
  EXPECT_EQ(RecordEnvelope(core->UrlTest({"select"})),
            R"({"data":null,"error":"service not ready","ok":false})");
  StartWith({Selector("select", "A", {"A", "B"}), Plain("A"), Plain("B")});
  EXPECT_EQ(RecordEnvelope(core->SelectOutbound({"select", "B"})), R"({"data":{},"ok":true})");
  EXPECT_EQ(RecordEnvelope(core->SelectOutbound({"nope", "B"})),
            R"({"data":{"code":1,"message":"selector not found: nope"},)"
            R"("error":"selector not found: nope","ok":false})");
  EXPECT_EQ(RecordEnvelope(core->UrlTest({"select"})), R"({"data":{},"ok":true})");
  EXPECT_EQ(CoreInfoEnvelope(core->state()), R"({"data":{"core_state":2},"ok":true})");
}

TEST_F(ExportResults, ParseAndGenerateEnvelopes) {
  core->ChangeCoreSettings({"{}"});
  EXPECT_EQ(RecordEnvelope(core->Parse({"{}", "", "", false})),
            R"({"data":{"content":"{}"},"ok":true})");
  EXPECT_EQ(RecordEnvelope(core->Parse({R"({"invalid":1})", "", "", false})),
            R"({"data":{"response_code":1,"message":"decode config: unknown field \"invalid\""},)"
            R"("error":"decode config: unknown field \"invalid\"","ok":false})");
  std::string profile = file("p.json", "{}");
  EXPECT_EQ(ValueEnvelope(core->GenerateConfig({profile, "", false})),
            R"({"data":{"config_content":"{}\n"},"ok":true})");
  EXPECT_EQ(ValueEnvelope(core->GenerateWarpConfig({})),
            R"({"error":"WARP generation is disabled in this build","ok":false})");

  // A fault is a failure with the fault text, not an empty success.
  builder->fault = true;
  auto faulted = nlohmann::json::parse(RecordEnvelope(core->Parse({"{}", "", "", false})));
  EXPECT_EQ(faulted["ok"], false);
  EXPECT_EQ(faulted["data"], nullptr);
  EXPECT_EQ(faulted["error"].get<std::string>(), "parse panic: builder exploded");
}

// A message quoting bytes of a binary file keeps its text, with U+FFFD for what is not UTF-8.
TEST_F(ExportResults, EnvelopesKeepMessagesThatAreNotUtf8) {
  EXPECT_EQ(viruz::MarshalEnvelope(false, "read p.bin: \"\xff\xfe\x01\" is not a profile",
                                   viruz::DataSlot{}),
            "{\"data\":null,\"error\":\"read p.bin: \\\"\xEF\xBF\xBD\xEF\xBF\xBD\\u0001\\\" is not "
            "a profile\",\"ok\":false}");
}

// A directory setup cannot make is named in the error, without a stack trace.
TEST_F(ExportResults, SetupNamesTheDirectoryItCannotCreate) {
  std::string blocker = file("blocker", "a file, not a directory");
  SetupRequest request;
  request.working_dir = blocker + "/work";
  std::string text = ErrorTextResult(core->Setup(request, nullptr));
  EXPECT_EQ(text, "cannot create the working directory " + blocker + "/work: Not a directory");
  EXPECT_EQ(text.find("0x"), std::string::npos);
}

TEST_F(ExportResults, AFaultInSetupIsReportedAfterItsPauses) {
  builder->fault = true;
  SetupRequest request;
  request.working_dir = dir;
  std::string text = ErrorTextResult(core->Setup(request, nullptr));
  EXPECT_EQ(text, "setup panic: builder exploded") << text;
  EXPECT_EQ(Pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5),
                                                              std::chrono::seconds(5)}));
  EXPECT_EQ(ErrorTextResult(std::nullopt), "");
}

}  // namespace
}  // namespace tarnwick::testing
