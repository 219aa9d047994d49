#include "tests/fake_service_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace vex::testing {

FakeServiceProcess::FakeServiceProcess(const std::string& program, const std::string& configFile) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = program;
  std::string flag = "--config";
  std::string config = configFile;
  std::vector<char*> argv{path.data()};
  if (!config.empty()) {
    argv.push_back(flag.data());
    argv.push_back(config.data());
  }
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  FILE* lines = ::fdopen(out[0], "r");
  char buf[512];
  for (int i = 0; i < 2 && pid_ > 0 && std::fgets(buf, sizeof buf, lines); ++i) {
    std::string line(base::trimEnd(buf, "\n"));
    auto eq = line.find('=');
    if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::fclose(lines);
}

FakeServiceProcess::~FakeServiceProcess() {
  if (stdin_ >= 0) ::close(stdin_);  // the fake ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string FakeServiceProcess::value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace vex::testing
