// Loads the built tarnwick-core.so the way the app does and checks the exact texts of the
// exports. Every case runs in a child process of its own, inside a fresh temporary directory,
// because the library's core is process-wide (its tables live under the current directory, and
// setup changes the current directory and the crash output).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/test_paths.h"

namespace {

// The exports, bound by name.
struct Core {
  // Null until load() opens the library. The function pointers below have no initial value, so
  // none may be called before load() has bound them all; inChild runs a case only after that.
  void* handle = nullptr;
  char* (*setup)(const char*, const char*, const char*, int32_t, const char*, const char*, int64_t,
                 uint8_t);
  char* (*start)(const char*, uint8_t);
  char* (*stop)();
  char* (*restart)(const char*, uint8_t);
  char* (*parseConfig)(const char*, const char*, uint8_t);
  char* (*generateConfig)(const char*);
  char* (*changeCoreSettings)(const char*);
  char* (*getCoreInfo)();
  char* (*getSystemInfo)();
  char* (*getOutboundsInfo)(uint8_t);
  char* (*selectOutbound)(const char*, const char*);
  char* (*urlTest)(const char*);
  char* (*setSystemProxyEnabled)(uint8_t);
  char* (*generateWarpConfig)(const char*, const char*, const char*);
  void (*freeString)(char*);
  void (*cleanup)();

  // F is deduced from the field, so the field's declared type is the only statement of an export's
  // signature: dlsym looks up a bare name and cannot notice a mismatch. A failed ASSERT leaves
  // bind alone, not load(), so one run names every missing export.
  template <class F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(fn, nullptr) << name;
  }
  void load() {
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails the
    // load instead of a later call. RTLD_LOCAL keeps its symbols from satisfying lookups by other
    // libraries.
    handle = dlopen(::base::testing::built(VEX_CORE_LIBRARY), RTLD_NOW | RTLD_LOCAL);
    // Returning here matters: glibc reads a null handle in dlsym as the default search scope, so
    // the binds could find unrelated symbols.
    ASSERT_NE(handle, nullptr) << dlerror();
    bind(setup, "setup");
    bind(start, "start");
    bind(stop, "stop");
    bind(restart, "restart");
    bind(parseConfig, "parseConfig");
    bind(generateConfig, "generateConfig");
    bind(changeCoreSettings, "changeCoreSettings");
    bind(getCoreInfo, "getCoreInfo");
    bind(getSystemInfo, "getSystemInfo");
    bind(getOutboundsInfo, "getOutboundsInfo");
    bind(selectOutbound, "selectOutbound");
    bind(urlTest, "urlTest");
    bind(setSystemProxyEnabled, "setSystemProxyEnabled");
    bind(generateWarpConfig, "generateWarpConfig");
    bind(freeString, "freeString");
    bind(cleanup, "cleanup");
  }
  // Takes a result, releases it exactly once and returns its text.
  std::string take(char* result) {
    // EXPECT, not ASSERT, because ASSERT returns without a value and works only in void functions.
    // The placeholder below then keeps the null out of std::string and makes the caller's
    // comparison fail legibly.
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return "<null>";
    // The copy must come before freeString, after which the library's buffer may no longer be
    // read.
    std::string text = result;
    freeString(result);
    return text;
  }
};

// A file that cannot be opened reads as empty text, not as an error, so a search in it simply
// finds nothing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `body` in a child process whose current directory is a fresh temporary directory and
// whose standard error goes to "stderr.txt" there; the child's failures fail the test.
void inChild(const std::function<void(Core&, const std::string& dir)>& body) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vex-exports-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Text still buffered at the fork would be copied into the child and printed twice.
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Status 3 tells a failed chdir from status 1, which stands for failed checks.
    if (chdir(dir.c_str()) != 0) _exit(3);
    int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirected before the library loads, so its log lines land in the file, where both the case
    // and the parent can read them. Test failures go to standard output and stay visible.
    dup2(err, STDERR_FILENO);
    // A value inherited from the caller's environment would replace the default listen address
    // that one case expects; the case that needs the variable sets it itself.
    unsetenv("CORE_GRPC_ADDR");
    Core core;
    core.load();
    if (!::testing::Test::HasFailure()) body(core, dir);
    fflush(stdout);
    // Failures recorded in the child exist only in its memory, so the exit status carries them to
    // the parent. _exit skips the exit handlers and static destructors copied from the test
    // runner, and does not flush stdio, hence the fflush before it.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status and fails WIFEXITED, so a crash in the library
  // fails this one case while the runner goes on.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child failed; its standard error:\n"
      << slurp(dir + "/stderr.txt");
  std::filesystem::remove_all(dir);
}

// Compared as exact text, so member order counts. This answer has no "data" member, unlike the
// "service not ready" answers, which carry a null one.
constexpr const char* kNotStarted = R"({"error":"core service is not started","ok":false})";

TEST(CoreExports, AnswersOfAStoppedCore) {
  inChild([](Core& c, const std::string&) {
    EXPECT_EQ(c.take(c.getCoreInfo()), R"({"data":{},"ok":true})");
    EXPECT_EQ(c.take(c.stop()), "");
    EXPECT_EQ(c.take(c.getSystemInfo()), kNotStarted);
    EXPECT_EQ(c.take(c.getOutboundsInfo(0)), kNotStarted);
    EXPECT_EQ(c.take(c.getOutboundsInfo(1)), kNotStarted);
    EXPECT_EQ(c.take(c.urlTest("select")),
              R"({"data":null,"error":"service not ready","ok":false})");
    // A null tag gets the same answer as a real one while the core is stopped.
    EXPECT_EQ(c.take(c.urlTest(nullptr)),
              R"({"data":null,"error":"service not ready","ok":false})");
    EXPECT_EQ(c.take(c.selectOutbound("select", "A")),
              R"({"data":null,"error":"service not ready","ok":false})");
    EXPECT_EQ(c.take(c.generateWarpConfig("k", nullptr, "t")),
              R"({"error":"WARP generation is disabled in this build","ok":false})");
    std::string proxy = c.take(c.setSystemProxyEnabled(1));
    auto j = nlohmann::json::parse(proxy);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["data"]["code"], 1);
    // The wording of the message is left open; what is fixed is that both members carry the same
    // text.
    EXPECT_EQ(j["data"]["message"], j["error"]);
    // Parsing loses the order of members, so the raw text is checked too. rfind with position 0
    // matches only at the start, which makes it a prefix test.
    EXPECT_EQ(proxy.rfind(R"({"data":{"code":1,"message":)", 0), 0u);
    // These calls return nothing to compare: the check is that the child survives repeated cleanup
    // and the release of a null pointer.
    for (int i = 0; i < 3; ++i) c.cleanup();
    c.freeString(nullptr);
  });
}

TEST(CoreExports, StartWithoutPathBeforeAnySavedStartFails) {
  inChild([](Core& c, const std::string&) {
    // A null path is the empty text: both look for the saved request, which does not exist.
    std::string withNull = c.take(c.start(nullptr, 0));
    // The flag differs from the call above as well, so the equality below also shows that it does
    // not alter this error.
    std::string withEmpty = c.take(c.start("", 1));
    EXPECT_EQ(withNull.rfind("NotFound: ", 0), 0u) << withNull;
    EXPECT_EQ(withNull, withEmpty);
    // A failed start leaves the core answering as a stopped one.
    EXPECT_EQ(c.take(c.getCoreInfo()), R"({"data":{},"ok":true})");
    EXPECT_EQ(c.take(c.restart(nullptr, 0)), withNull);
  });
}

TEST(CoreExports, ConfigurationExportsReportReadFailures) {
  inChild([](Core& c, const std::string&) {
    EXPECT_EQ(c.take(c.generateConfig("missing.json")),
              R"({"error":"open missing.json: No such file or directory","ok":false})");
    // The error names the second path, the one that is read; the first does not show up in it.
    EXPECT_EQ(c.take(c.parseConfig("configs/p.json", "missing.json", 0)),
              R"({"data":null,"error":"open missing.json: No such file or directory","ok":false})");
    EXPECT_EQ(
        c.take(c.parseConfig(nullptr, nullptr, 0)),
        R"({"data":null,"error":"the profile is empty: no content and no file to read","ok":false})");
  });
}

// Hostile profiles through the exports: a binary file's bytes reach the envelope as UTF-8 with
// the real message kept; documents nested 100,000 levels deep are refused, not a crash.
TEST(CoreExports, BinaryAndDeepProfilesGetTheirRealErrors) {
  inChild([](Core& c, const std::string& dir) {
    // Four bytes: 0xff and 0xfe never occur in UTF-8, 0x80 is a continuation byte without a lead,
    // and the brace ends the last hex escape.
    std::ofstream(dir + "/binary.json", std::ios::binary) << std::string("\xff\xfe\x80{", 4);
    // The brackets balance, 100,000 each way, so depth is the only thing wrong with the document.
    std::ofstream(dir + "/deep.json") << std::string(100000, '[') + std::string(100000, ']');
    for (const char* asIs :
         {R"({"execute-config-as-is":true})", R"({"execute-config-as-is":false})"}) {
      // The setting stays in force for the calls that follow, so each file is tried both as it is
      // and through the builder.
      EXPECT_EQ(c.take(c.changeCoreSettings(asIs)), "");
      for (const char* answer : {"parseConfig", "generateConfig"}) {
        std::string text = std::string(answer) == "parseConfig"
                               ? c.take(c.parseConfig(nullptr, "binary.json", 0))
                               : c.take(c.generateConfig("binary.json"));
        auto envelope = nlohmann::json::parse(text);  // the strict decoder: valid UTF-8 only
        EXPECT_EQ(envelope["ok"], false) << asIs << " " << answer;
        EXPECT_NE(envelope["error"], "marshal result failed") << asIs << " " << answer;
      }
      // start answers with bare text and the other two with an envelope; searching for the phrase
      // covers both forms.
      for (const std::string& text :
           {c.take(c.parseConfig(nullptr, "deep.json", 0)), c.take(c.generateConfig("deep.json")),
            c.take(c.start("deep.json", 0))}) {
        EXPECT_NE(text.find("nesting too deep"), std::string::npos) << asIs << " " << text;
      }
    }
  });
}

TEST(CoreExports, ChangeCoreSettingsReturnsTheDecoderError) {
  inChild([](Core& c, const std::string&) {
    // An empty document and a null pointer both count as no changes to decode and succeed with
    // empty text.
    EXPECT_EQ(c.take(c.changeCoreSettings("{}")), "");
    EXPECT_EQ(c.take(c.changeCoreSettings(nullptr)), "");
    std::string bad = c.take(c.changeCoreSettings("not json"));
    EXPECT_EQ(bad, "cannot decode core options: not valid JSON");
  });
}

// Setup changes the process's current directory and crash output: one scenario per process.
TEST(CoreExports, SetupInAFreshDirectoryUsesTheDefaultListenAddress) {
  inChild([](Core& c, const std::string& dir) {
    std::string work = dir + "/work";
    EXPECT_EQ(c.take(c.setup(dir.c_str(), work.c_str(), (dir + "/tmp").c_str(), 0, "", "", 0, 0)),
              "");
    // Setup created and entered the directory, so relative paths now resolve there; the checks
    // below use absolute ones.
    EXPECT_EQ(std::filesystem::current_path(), work);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/tmp"));
    // No data directory yet, so no crash output file.
    EXPECT_FALSE(std::filesystem::exists(work + "/data/stderrOLD.log"));
    EXPECT_NE(slurp(dir + "/stderr.txt").find("DEBUG CORE Setup mode 0 listen=127.0.0.1:27820"),
              std::string::npos);
  });
}

TEST(CoreExports, SetupTakesTheListenAddressFromTheEnvironment) {
  inChild([](Core& c, const std::string& dir) {
    // Set after the library was loaded, so the case also shows that the variable is read at setup
    // and not at load.
    setenv("CORE_GRPC_ADDR", "127.0.0.1:4000", 1);
    EXPECT_EQ(c.take(c.setup(dir.c_str(), dir.c_str(), dir.c_str(), 0, nullptr, nullptr, 0, 1)),
              "");
    EXPECT_NE(slurp(dir + "/stderr.txt").find("listen=127.0.0.1:4000"), std::string::npos);
  });
}

TEST(CoreExports, SetupRefusesOtherModes) {
  inChild([](Core& c, const std::string& dir) {
    std::string work = dir + "/work";
    // The fourth argument is the mode; 1 is refused, where the other cases pass 0.
    EXPECT_EQ(c.take(c.setup(dir.c_str(), work.c_str(), dir.c_str(), 1, "", "", 0, 0)),
              "legacy gRPC runtime is disabled in this build");
    // The working directory was entered before the refusal.
    EXPECT_EQ(std::filesystem::current_path(), work);
    std::string err = slurp(dir + "/stderr.txt");
    EXPECT_NE(err.find("ERROR legacy gRPC runtime is disabled in this build"), std::string::npos)
        << err;
  });
}

TEST(CoreExports, LaterSetupsRotateTheCrashOutputFile) {
  inChild([](Core& c, const std::string& dir) {
    // The crash output file appears only if this directory exists before setup runs.
    std::filesystem::create_directory(dir + "/data");
    auto run = [&] {
      return c.take(c.setup(dir.c_str(), dir.c_str(), dir.c_str(), 0, "", "", 0, 0));
    };
    EXPECT_EQ(run(), "");
    std::string crash = dir + "/data/stderrOLD.log";
    // ASSERT, because file_size throws when the file is missing.
    ASSERT_TRUE(std::filesystem::exists(crash));
    EXPECT_EQ(std::filesystem::file_size(crash), 0u);
    EXPECT_EQ(run(), "");  // empty: replaced without keeping it
    EXPECT_FALSE(std::filesystem::exists(crash + ".old"));
    std::ofstream(crash) << "fatal error: signal 11\n";
    // The file now holds text, so this third setup moves it to ".old" and starts an empty one,
    // where the second found nothing worth keeping.
    EXPECT_EQ(run(), "");
    EXPECT_EQ(slurp(crash + ".old"), "fatal error: signal 11\n");
    EXPECT_EQ(std::filesystem::file_size(crash), 0u);
  });
}

}  // namespace
