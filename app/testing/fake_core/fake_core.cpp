// The fake core library (see fake_core.h): the seventeen exports of the core, answering what the
// test scripted, and the control functions the test scripts it with. Thread-safe: the code under
// test calls the exports from its worker while the test scripts from the main thread.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

// C linkage keeps the exported names plain, so a loader can look them up as they are written here.
#define FAKE_EXPORT extern "C"

namespace {

// All that the exports and the control functions share. `mutex` guards every field; `changed`
// wakes held calls after a release or a reset.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // An answer here serves every call until it is replaced or reset, while one in `queued` serves a
  // single call.
  std::map<std::string, std::string> fixed;
  std::map<std::string, std::deque<std::string>> queued;
  std::string calls;
  // The strings handed out by the exports and not yet given back. freeString uses it to tell its
  // own pointers from foreign ones.
  std::set<char*> answered;
  int released = 0;
  int foreign = 0;
  // Mostly export names, but also "parseConfig:written", which names a point inside parseConfig.
  std::set<std::string> held;
  // Not cleared by a reset: each waiting call takes back its own count when it wakes, and clearing
  // would bring the number below zero.
  std::map<std::string, int> waiting;
  std::uint64_t resets = 0;
  bool writeParsed = false;
};

// Allocated once and never destroyed, so a worker still inside an export while the process exits
// finds a living mutex.
State& state() {
  static auto* s = new State();
  return *s;
}

// A name missing from the table, such as "parseConfig" or "generateConfig", is answered with
// {"ok":true}, so unscripted calls succeed in the common case.
const char* defaultAnswer(const std::string& name) {
  static const std::map<std::string, const char*> answers{
      {"setup", ""},
      {"start", ""},
      {"stop", ""},
      {"restart", ""},
      {"changeCoreSettings", ""},
      {"parseCli", ""},
      {"getCoreInfo", R"({"data":{},"ok":true})"},
      {"getSystemInfo", R"({"error":"core service is not started","ok":false})"},
      {"getOutboundsInfo", R"({"error":"core service is not started","ok":false})"},
  };
  auto it = answers.find(name);
  return it == answers.end() ? R"({"ok":true})" : it->second;
}

// Uses malloc because the text crosses a C interface and is released with free. The extra byte
// takes the closing zero: "abc" needs 4.
char* copyText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A std::string must not be built from null; the marker also keeps a null argument apart from an
// empty one in the recorded calls.
std::string text(const char* s) { return s == nullptr ? "<null>" : s; }

// Waits while `name` is held (or until the next reset).
void waitWhileHeld(State& s, std::unique_lock<std::mutex>& lock, const std::string& name) {
  if (!s.held.count(name)) return;
  // Remembered so that a reset ends the wait even if the name is held again before this thread
  // wakes: with 3 noted here and 4 after the reset, the condition is true whatever `held` says.
  const auto resets = s.resets;
  ++s.waiting[name];
  s.changed.notify_all();
  // The wait gives up the mutex, so the test can go on scripting, and has it again on return.
  s.changed.wait(lock, [&] { return !s.held.count(name) || s.resets != resets; });
  --s.waiting[name];
}

// Copies `from` over `to` the way the core writes a checked configuration: a temporary file
// beside it, renamed into place. An unreadable source writes nothing.
void copyAtomically(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return;
  // Beside the target means on the same file system, where the rename replaces the file in one
  // step and a reader sees the old content or the new, not a part.
  const std::string temp = to + ".fake-core-tmp";
  {
    // The inner scope closes the stream, and so writes out its buffer, before the file is renamed.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  // The overload with an error code does not throw; an exception must not leave through the C
  // exports.
  std::error_code ec;
  std::filesystem::rename(temp, to, ec);
}

// Picks the scripted answer of `name` (queued first, then fixed, then the default).
std::string scriptedReply(State& s, const std::string& name) {
  std::string reply;
  // With A and B queued and F fixed, successive calls get A, B, F, F. The caller holds the mutex.
  if (auto& q = s.queued[name]; !q.empty()) {
    reply = q.front();
    q.pop_front();
  } else if (auto it = s.fixed.find(name); it != s.fixed.end()) {
    reply = it->second;
  } else {
    reply = defaultAnswer(name);
  }
  return reply;
}

char* answered(State& s, const std::string& reply) {
  char* out = copyText(reply);
  s.answered.insert(out);
  return out;
}

// Records the call, waits while the export is held, and answers the scripted text.
char* answer(const std::string& name, const std::string& args) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Recorded before the wait, so a test sees the call while it is held. The answer is picked only
  // after the wait, so one scripted during the hold still counts.
  s.calls += name + "(" + args + ")\n";
  waitWhileHeld(s, lock, name);
  return answered(s, scriptedReply(s, name));
}

}  // namespace

// The core's exports.

FAKE_EXPORT char* setup(const char* baseDir, const char* workingDir, const char* tempDir,
                        int32_t mode, const char* listen, const char* secret, int64_t statusPort,
                        uint8_t debug) {
  return answer("setup", text(baseDir) + "," + text(workingDir) + "," + text(tempDir) + "," +
                             std::to_string(mode) + "," + text(listen) + "," + text(secret) + "," +
                             std::to_string(statusPort) + "," + std::to_string(debug));
}
FAKE_EXPORT char* start(const char* configPath, uint8_t disableMemoryLimit) {
  return answer("start", text(configPath) + "," + std::to_string(disableMemoryLimit));
}
FAKE_EXPORT char* stop() { return answer("stop", ""); }
FAKE_EXPORT char* restart(const char* configPath, uint8_t disableMemoryLimit) {
  return answer("restart", text(configPath) + "," + std::to_string(disableMemoryLimit));
}
// With `fakeCoreWriteParsedConfig(1)`, an accepting answer first copies the staged file (or the
// file itself when no staging path is given) over `path`, as the core does; calls then wait
// while "parseConfig:written" is held, so a test can act between the file and the answer.
FAKE_EXPORT char* parseConfig(const char* path, const char* tempPath, uint8_t debug) {
  // Does not go through answer(), because the file has to be written between picking the reply and
  // handing it out.
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.calls +=
      "parseConfig(" + text(path) + "," + text(tempPath) + "," + std::to_string(debug) + ")\n";
  waitWhileHeld(s, lock, "parseConfig");
  std::string reply = scriptedReply(s, "parseConfig");
  // A search in the text, not a JSON parse: the reply must contain "ok":true without a space, and
  // "response_code" anywhere in it marks a refusal. A refused configuration leaves `path`
  // untouched.
  const bool accepts = reply.find("\"ok\":true") != std::string::npos &&
                       reply.find("response_code") == std::string::npos;
  if (s.writeParsed && accepts && path != nullptr) {
    const std::string source = tempPath != nullptr && *tempPath != 0 ? tempPath : path;
    // The lock is given up during the file work so that other calls and the test are not blocked
    // by it; waitWhileHeld and answered() need it again.
    lock.unlock();
    copyAtomically(source, path);
    lock.lock();
    waitWhileHeld(s, lock, "parseConfig:written");
  }
  return answered(s, reply);
}
FAKE_EXPORT char* generateConfig(const char* path) { return answer("generateConfig", text(path)); }
FAKE_EXPORT char* changeCoreSettings(const char* json) {
  return answer("changeCoreSettings", text(json));
}
FAKE_EXPORT char* getCoreInfo() { return answer("getCoreInfo", ""); }
FAKE_EXPORT char* getSystemInfo() { return answer("getSystemInfo", ""); }
FAKE_EXPORT char* getOutboundsInfo(uint8_t mainOnly) {
  return answer("getOutboundsInfo", std::to_string(mainOnly));
}
FAKE_EXPORT char* selectOutbound(const char* groupTag, const char* outboundTag) {
  return answer("selectOutbound", text(groupTag) + "," + text(outboundTag));
}
#ifndef FAKE_CORE_WITHOUT_URLTEST
FAKE_EXPORT char* urlTest(const char* groupTag) { return answer("urlTest", text(groupTag)); }
#endif
FAKE_EXPORT char* setSystemProxyEnabled(uint8_t enabled) {
  return answer("setSystemProxyEnabled", std::to_string(enabled));
}
FAKE_EXPORT char* generateWarpConfig(const char* licenseKey, const char* accountId,
                                     const char* accessToken) {
  return answer("generateWarpConfig",
                text(licenseKey) + "," + text(accountId) + "," + text(accessToken));
}
#ifndef FAKE_CORE_WITHOUT_FREESTRING
// Only a pointer still in `answered` is freed. Any other, including null or one already given
// back, is just counted, so a test can read the mistake from fakeCoreForeignFrees instead of
// crashing.
FAKE_EXPORT void freeString(char* s) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  if (st.answered.erase(s)) {
    ++st.released;
    std::free(s);
  } else {
    ++st.foreign;
  }
}
#endif
FAKE_EXPORT void cleanup() { answer("cleanup", ""); }
FAKE_EXPORT char* parseCli(int32_t argc, char** argv) {
  std::string args = std::to_string(argc);
  // The count comes first, then the arguments: two arguments "a" and "b" are recorded as "2,a,b".
  // With a null `argv` only the count is.
  for (int32_t i = 0; i < argc && argv != nullptr; ++i) args += "," + text(argv[i]);
  return answer("parseCli", args);
}

// The control functions.

FAKE_EXPORT void fakeCoreReset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.fixed.clear();
  s.queued.clear();
  s.calls.clear();
  // Strings handed out earlier are forgotten here, so one given back after the reset counts as
  // foreign.
  s.answered.clear();
  s.released = 0;
  s.foreign = 0;
  s.held.clear();
  s.writeParsed = false;
  // Together with the wake-up this frees every call that is being held; each then answers from the
  // cleared script, that is, with its default.
  ++s.resets;
  s.changed.notify_all();
}
FAKE_EXPORT void fakeCoreReply(const char* name, const char* reply) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Replaces an earlier fixed answer, but answers still queued for the name come first.
  s.fixed[name] = reply;
}
FAKE_EXPORT void fakeCoreQueue(const char* name, const char* reply) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.queued[name].push_back(reply);
}
// The copy is not entered in `answered`, so it does not disturb the counts; it must go back
// through fakeCoreFreeText, as freeString would take it for foreign.
FAKE_EXPORT char* fakeCoreCalls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return copyText(s.calls);
}
FAKE_EXPORT void fakeCoreFreeText(char* t) { std::free(t); }
FAKE_EXPORT int fakeCoreOutstanding() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.answered.size());
}
FAKE_EXPORT int fakeCoreReleased() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.released;
}
FAKE_EXPORT int fakeCoreForeignFrees() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.foreign;
}
// Stops only calls that reach their waiting point from now on, so it has to be set before the code
// under test makes the call.
FAKE_EXPORT void fakeCoreHold(const char* name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.held.insert(name);
}
FAKE_EXPORT void fakeCoreRelease(const char* name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.held.erase(name);
  // Calls held under different names share the one condition variable, so all are woken and each
  // checks its own name again.
  s.changed.notify_all();
}
// Lets a test poll until the worker really stands at the hold before it acts. A name that was
// never waited on gives 0.
FAKE_EXPORT int fakeCoreWaiting(const char* name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.waiting.find(name);
  return it == s.waiting.end() ? 0 : it->second;
}
FAKE_EXPORT void fakeCoreWriteParsedConfig(int on) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.writeParsed = on != 0;
}
