// Loads the built tarnwick-core.so the way its users do and checks the command-line export.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"

namespace {

using ParseCliFn = char* (*)(int32_t, char**);
using FreeStringFn = void (*)(char*);

class CoreLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(::base::testing::built(VEX_CORE_LIBRARY), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    parseCli_ = reinterpret_cast<ParseCliFn>(dlsym(handle_, "parseCli"));
    freeString_ = reinterpret_cast<FreeStringFn>(dlsym(handle_, "freeString"));
    ASSERT_NE(parseCli_, nullptr);
    ASSERT_NE(freeString_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  std::string run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    char* out = parseCli_(static_cast<int32_t>(argv.size()), argv.data());
    std::string text = out;
    freeString_(out);
    return text;
  }

  void* handle_ = nullptr;
  ParseCliFn parseCli_ = nullptr;
  FreeStringFn freeString_ = nullptr;
};

TEST_F(CoreLibrary, ParseCliAnswersWithErrorTextResult) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"corecli"}, true},
      {{"corecli", "--help"}, true},
      {{"corecli", "warp"}, false},
  };
  for (const auto& c : cases) {
    std::string result = run(c.args);
    EXPECT_EQ(result.empty(), c.ok) << "args ending with " << c.args.back() << ": " << result;
  }
}

TEST_F(CoreLibrary, ParseCliParserErrorsEndTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run({"corecli", "--no-such-flag"}), ::testing::ExitedWithCode(1),
              "FATAL .*no-such-flag");
}

TEST_F(CoreLibrary, ParseCliToleratesNullArgv) {
  char* out = parseCli_(0, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  freeString_(out);
  freeString_(nullptr);
}

}  // namespace
