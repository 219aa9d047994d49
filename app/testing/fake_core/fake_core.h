// A stand-in for the core library, for tests of the code that loads it. It is a shared library
// of its own (build/testlib/vexlane-fake-core.so; the path is VEX_FAKE_CORE_LIBRARY in the app's
// tests) that exports the same seventeen C functions as the real core, with the same argument
// types, and answers what the test scripted. Two variants lack one export each:
// vexlane-fake-core-no-urltest.so (no `urlTest`) and vexlane-fake-core-no-freestring.so
// (no `freeString`), at VEX_FAKE_CORE_NO_URLTEST and VEX_FAKE_CORE_NO_FREESTRING.
//
// Scripting, through `FakeCore` below (which opens the same file, so it shares the library's
// state with the code under test):
//  - `reply(export, text)`: the answer of every later call of that export; `queue(export, text)`
//    answers one call first (queued answers go out in order before the fixed one). Without a
//    script the error-text exports answer "" (success), getCoreInfo {"data":{},"ok":true},
//    getSystemInfo and getOutboundsInfo the stopped core's {"error":"core service is not
//    started","ok":false}, the other envelope exports {"ok":true}.
//  - `calls()`: every call so far, in order, as "name(arg,arg,...)" (texts as given, a null text
//    as "<null>", flags and numbers in decimal); `freeString` is not listed.
//  - `outstanding()`, `released()`, `foreignFrees()`: texts answered and not yet released, texts
//    released with freeString, and freeString calls with a pointer the fake never answered.
//  - `hold(export)`: later calls of that export wait until `release(export)`; `waiting(export)`
//    tells how many are waiting now, so a test can wait for a call to be under way.
//  - `writeParsedConfig(true)`: an accepting `parseConfig` copies the staged file over the final
//    path first, as the core does; holding "parseConfig:written" then pauses it between the file
//    and its answer.
//  - `reset()`: forgets the script, the calls and the counts, and releases every held call.
// Each test should `reset()` first: the state lives in the library for the whole process.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::testing {

class FakeCore {
 public:
  explicit FakeCore(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    bind(reset_, "fakeCoreReset");
    bind(reply_, "fakeCoreReply");
    bind(queue_, "fakeCoreQueue");
    bind(calls_, "fakeCoreCalls");
    bind(freeText_, "fakeCoreFreeText");
    bind(outstanding_, "fakeCoreOutstanding");
    bind(released_, "fakeCoreReleased");
    bind(foreignFrees_, "fakeCoreForeignFrees");
    bind(hold_, "fakeCoreHold");
    bind(release_, "fakeCoreRelease");
    bind(waiting_, "fakeCoreWaiting");
    bind(writeParsed_, "fakeCoreWriteParsedConfig");
  }
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  void reset() { reset_(); }
  void reply(const std::string& exportName, const std::string& text) {
    reply_(exportName.c_str(), text.c_str());
  }
  void queue(const std::string& exportName, const std::string& text) {
    queue_(exportName.c_str(), text.c_str());
  }
  std::vector<std::string> calls() {
    char* text = calls_();
    std::vector<std::string> out;
    std::istringstream lines(text);
    freeText_(text);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  int outstanding() { return outstanding_(); }
  int released() { return released_(); }
  int foreignFrees() { return foreignFrees_(); }
  void hold(const std::string& exportName) { hold_(exportName.c_str()); }
  void release(const std::string& exportName) { release_(exportName.c_str()); }
  int waiting(const std::string& exportName) { return waiting_(exportName.c_str()); }
  void writeParsedConfig(bool on) { writeParsed_(on ? 1 : 0); }

 private:
  template <class F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(handle_, name));
    if (fn == nullptr) throw std::runtime_error(std::string("fake core lacks ") + name);
  }

  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*reply_)(const char*, const char*) = nullptr;
  void (*queue_)(const char*, const char*) = nullptr;
  char* (*calls_)() = nullptr;
  void (*freeText_)(char*) = nullptr;
  int (*outstanding_)() = nullptr;
  int (*released_)() = nullptr;
  int (*foreignFrees_)() = nullptr;
  void (*hold_)(const char*) = nullptr;
  void (*release_)(const char*) = nullptr;
  int (*waiting_)(const char*) = nullptr;
  void (*writeParsed_)(int) = nullptr;
};

}  // namespace app::testing
