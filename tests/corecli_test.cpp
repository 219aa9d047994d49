// corecli as a user runs it: the whole process, its exit status and its two output streams.
#include <gtest/gtest.h>

#include "tests/process_runner.h"
#include "tests/programs.h"

namespace {

using vex::testing::kCorecli;

TEST(Corecli, ExitStatusAndOutputFollowTheCommandResult) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outHas;
    std::string errHas;
  };
  const Case cases[] = {
      {{}, 0, "TarnwickCli", ""},
      {{"--help"}, 0, "--directory", ""},
      {{"--no-such-flag"}, 1, "", "no-such-flag"},
  };
  for (const auto& c : cases) {
    auto r = vex::testing::runProcess(kCorecli, c.args);
    std::string label = c.args.empty() ? "(no arguments)" : c.args.front();
    EXPECT_EQ(r.exitStatus, c.status) << label << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << label << ": " << r.out;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << label << ": " << r.err;
  }
}

TEST(Corecli, FindsItsLibraryFromAnyDirectory) {
  // The run path is relative to the program file, not to the current directory.
  auto r = vex::testing::runProcess(kCorecli, {"--help"}, "/");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

// The answers the program gives without running a command release everything they took: the
// sanitizer build's leak checker, on for these runs, fails a process that leaks.
TEST(Corecli, HelpAndVersionLeaveNothingAllocated) {
  for (const char* flag : {"--help", "--version"}) {
    auto r =
        vex::testing::runProcess("/usr/bin/env", {"ASAN_OPTIONS=detect_leaks=1", kCorecli, flag});
    EXPECT_EQ(r.exitStatus, 0) << flag << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_FALSE(r.out.empty()) << flag;
  }
}

}  // namespace
