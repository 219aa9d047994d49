// The built core library as the app loads it (dlopen, the C exports), for end-to-end tests of the
// core, and the child process such a test runs in: setup changes the current directory and the
// core's state lives for the whole process, so each scenario gets a process of its own, which may
// also enter a network namespace of its own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/testing/test_paths.h"

namespace tarnwick::testing {

class CoreLibrary {
 public:
  CoreLibrary()
      : handle_(dlopen(::base::testing::built(VEX_CORE_LIBRARY), RTLD_NOW | RTLD_LOCAL)) {}
  bool loaded() const { return handle_ != nullptr; }

  // Each call returns the export's text (freed through the library's own freeString).
  std::string setup(const std::string& base, const std::string& work, const std::string& temp) {
    return take(fn<char* (*)(const char*, const char*, const char*, int32_t, const char*,
                             const char*, int64_t, uint8_t)>("setup")(
        base.c_str(), work.c_str(), temp.c_str(), 0, "", "", 0, 0));
  }
  std::string changeCoreSettings(const std::string& json) {
    return take(fn<char* (*)(const char*)>("changeCoreSettings")(json.c_str()));
  }
  std::string start(const std::string& path) {
    return take(fn<char* (*)(const char*, uint8_t)>("start")(path.c_str(), 0));
  }
  std::string stop() { return take(fn<char* (*)()>("stop")()); }
  std::string parseConfig(const std::string& path, const std::string& tempPath) {
    return take(fn<char* (*)(const char*, const char*, uint8_t)>("parseConfig")(
        path.c_str(), tempPath.c_str(), 0));
  }
  std::string generateConfig(const std::string& path) {
    return take(fn<char* (*)(const char*)>("generateConfig")(path.c_str()));
  }
  std::string systemInfo() { return take(fn<char* (*)()>("getSystemInfo")()); }
  std::string outbounds(bool mainOnly) {
    return take(fn<char* (*)(uint8_t)>("getOutboundsInfo")(mainOnly ? 1 : 0));
  }

 private:
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  std::string take(char* s) {
    std::string out = s == nullptr ? std::string() : std::string(s);
    fn<void (*)(char*)>("freeString")(s);
    return out;
  }
  void* handle_;
};

// Why this process cannot make a network namespace of its own, or empty.
inline std::string privateNetworkUnavailable() {
  return geteuid() == 0 ? std::string() : std::string("needs root for a private network namespace");
}

// Moves the calling process into a new network namespace with only loopback up; false when that
// fails. Nothing started afterwards can reach another machine.
inline bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

// Runs `scenario` in a child process and expects it to end without a test failure.
inline void runInChild(const std::function<void()>& scenario) {
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    scenario();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace tarnwick::testing
