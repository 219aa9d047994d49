// Work of a test that must run in a process of its own: the test program is started again for
// the running case alone, goes the same way up to the same call of `inChild` and runs the work
// there instead of starting another child. The child is a fresh process, not a fork(): a fork of
// the test process would copy a process whose other threads (GLib's, the core's, the HTTP
// client's) may hold locks at that moment, and would share its X connection and main context
// with the parent, whose display then sees replies it never asked for when the child runs a main
// loop.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace app::core::testing {

namespace child_detail {

// Set in a child: which call it runs ("Suite.Case#n", the case's n-th call) and its directory.
inline constexpr char kCallVar[] = "VEX_TEST_CHILD_CALL";
inline constexpr char kDirVar[] = "VEX_TEST_CHILD_DIR";

// Counts the calls of `inChild` in the running case; a case that starts again (--gtest_repeat)
// counts from one again.
class CallCounter final : public ::testing::EmptyTestEventListener {
 public:
  static CallCounter& instance() {
    static CallCounter* counter = [] {
      auto* c = new CallCounter;
      ::testing::UnitTest::GetInstance()->listeners().Append(c);  // the framework owns it
      return c;
    }();
    return *counter;
  }
  void OnTestStart(const ::testing::TestInfo&) override { calls_ = 0; }
  int next() { return ++calls_; }

 private:
  int calls_ = 0;
};

inline std::string runningCase() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

inline std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace child_detail

// Runs `body` in a child process whose current directory is a fresh temporary directory (passed
// to `body`) and whose standard output and error go to files there; the child's failures fail the
// test, with what it wrote. The case runs again in the child up to this call, so what comes
// before the call must not depend on anything but the case itself.
inline void inChild(const std::function<void(const std::filesystem::path& dir)>& body) {
  using namespace child_detail;
  const std::string call = runningCase() + "#" + std::to_string(CallCounter::instance().next());
  if (const char* wanted = std::getenv(kCallVar)) {
    if (call != wanted) return;  // another call's work, run by a child of its own
    const std::filesystem::path dir = std::getenv(kDirVar);
    if (::chdir(dir.c_str()) != 0) ::_exit(3);
    std::ofstream(dir / "reached").put('\n');
    ::unsetenv(kCallVar);
    ::unsetenv(kDirVar);
    ::unsetenv("CORE_GRPC_ADDR");
    body(dir);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }

  char pattern[] = "/tmp/vexlane-child-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + runningCase();
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  // The child runs this one case: the shard variables of the parent's run would have it pick its
  // share of the filter instead, which may be nothing.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("GTEST_SHARD_") || v.starts_with("GTEST_TOTAL_SHARDS=") ||
        v.starts_with(kCallVar) || v.starts_with(kDirVar))
      continue;
    env.emplace_back(*e);
  }
  env.push_back(std::string(kCallVar) + "=" + call);
  env.push_back(std::string(kDirVar) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0) << "cannot start " << self;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const bool reached = std::filesystem::exists(dir / "reached");
  EXPECT_TRUE(reached && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child " << (reached ? "failed" : "never ran the work") << " (wait status " << status
      << "); its output:\n"
      << readWhole(dir / "stdout.txt") << "its standard error:\n"
      << readWhole(dir / "stderr.txt");
  std::filesystem::remove_all(dir);
}

}  // namespace app::core::testing
