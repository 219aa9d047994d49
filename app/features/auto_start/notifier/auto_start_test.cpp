#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/core/testing/test_support.h"
#include "base/testing/temp_dir.h"
#include "app/features/auto_start/notifier/auto_start_notifier.h"
#include "app/features/auto_start/data/launch_at_login.h"
#include "toolkit/async/main_loop.h"

namespace app::features::auto_start {
namespace {

namespace fs = std::filesystem;
using core::testing::readFile;

using base::testing::TempDir;

// The Exec line read back the way GLib's desktop-entry code does: the key file's value escapes,
// then field codes (only %% here), then the shell-like word splitting.
std::vector<std::string> execAsTheDesktopReadsIt(const std::string& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    return {"<not a key file>"};
  }
  g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  if (exec == nullptr) return {"<no Exec>"};
  std::string expanded;
  for (const char* p = exec; *p; ++p) {
    expanded += *p;
    if (*p == '%' && p[1] == '%') ++p;
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) return {"<unparsable>"};
  std::vector<std::string> out(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  return out;
}

// The TryExec value read back as GLib does: a plain string value.
std::string tryExecAsTheDesktopReadsIt(const std::string& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    return "<not a key file>";
  }
  g_autofree gchar* value = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
  return value == nullptr ? "<no TryExec>" : value;
}

TEST(AutostartEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::string program;
    std::string execValue;  // as it stands in the file, after the value escapes
  };
  const Case cases[] = {
      {"/opt/vexlane/desktop_runner", "/opt/vexlane/desktop_runner"},
      {"/home/a b/desktop_runner", R"("/home/a b/desktop_runner")"},
      // Inside quotes " ` $ \ take a backslash, which the value escape then doubles.
      {R"(/home/say "hi"/run)", R"("/home/say \\"hi\\"/run")"},
      {"/home/it's/run", R"("/home/it's/run")"},
      // A literal backslash inside quotes is four backslashes in the file.
      {R"(/home/back\slash/run)", R"("/home/back\\\\slash/run")"},
      {"/home/$USER/run", R"("/home/\\$USER/run")"},
      {"/home/`id`/run", R"("/home/\\`id\\`/run")"},
      {"/home/100%/run", "/home/100%%/run"},
      {"/home/50% off/run", R"("/home/50%% off/run")"},
      {"/home/a;b&c|d/run", R"("/home/a;b&c|d/run")"},
      {"/home/tab\there/run", R"("/home/tab\there/run")"},
      {"/home/new\nline/run", R"("/home/new\nline/run")"},
  };
  for (const auto& c : cases) {
    auto text = autostartEntryText("Vexlane", c.program);
    ASSERT_TRUE(text) << c.program;
    EXPECT_NE(text->find("\nExec=" + c.execValue + "\n"), std::string::npos) << c.program << "\n"
                                                                             << *text;
    EXPECT_EQ(execAsTheDesktopReadsIt(*text), std::vector<std::string>{c.program}) << *text;
    EXPECT_EQ(tryExecAsTheDesktopReadsIt(*text), c.program) << *text;
  }
  EXPECT_FALSE(autostartEntryText("Vexlane", std::string("/home/bell\a/run")));
}

TEST(AutostartEntry, HoldsTheKeysInOrder) {
  auto text = autostartEntryText("Vexlane", "/opt/vexlane/desktop_runner");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vexlane\n"
            "Comment=Vexlane startup script\n"
            "Exec=/opt/vexlane/desktop_runner\n"
            "TryExec=/opt/vexlane/desktop_runner\n"
            "StartupNotify=false\n"
            "Terminal=false\n"
            "Icon=app.vexlane.com\n");
}

TEST(AutostartEntry, LivesInTheConfigurationHome) {
  struct Case {
    const char* configHome;  // null: unset
    fs::path expected;       // below the temporary HOME
  };
  TempDir home{"vexlane-autostart"};
  TempDir config{"vexlane-autostart"};
  const Case cases[] = {
      {nullptr, home.path() / ".config/autostart/Vexlane.desktop"},
      {config.path().c_str(), config.path() / "autostart/Vexlane.desktop"},
      {"", home.path() / ".config/autostart/Vexlane.desktop"},
      {"relative/dir", home.path() / ".config/autostart/Vexlane.desktop"},
  };
  ::setenv("HOME", home.path().c_str(), 1);
  for (const auto& c : cases) {
    if (c.configHome) {
      ::setenv("XDG_CONFIG_HOME", c.configHome, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    XdgAutostartEntry entry;
    ASSERT_TRUE(entry.setup("Vexlane", "/opt/vexlane/desktop_runner"));
    EXPECT_EQ(entry.entryFile(), c.expected);
  }
}

TEST(AutostartEntry, RefusesNamesAndProgramsThatAreNotPlain) {
  TempDir dir{"vexlane-autostart"};
  XdgAutostartEntry entry(dir.path() / "autostart");
  for (const char* name : {"", "..", "a/b", "../up"}) {
    EXPECT_FALSE(entry.setup(name, "/opt/run")) << name;
  }
  EXPECT_FALSE(entry.setup("Vexlane", "relative/run"));
  EXPECT_FALSE(entry.enable());  // not set up
}

TEST(AutostartEntry, NamesTheInstalledCommandOfAnInstalledProgram) {
  TempDir dir{"vexlane-autostart"};
  const fs::path prefix = dir.path() / "usr";
  const fs::path program = prefix / "lib/vexlane/desktop_runner";
  fs::create_directories(program.parent_path());
  fs::create_directories(prefix / "bin");
  std::ofstream(program) << "program";
  std::ofstream(prefix / "lib/vexlane/other") << "other";
  const fs::path build = dir.path() / "build/desktop_runner";
  fs::create_directories(build.parent_path());
  std::ofstream(build) << "build";
  struct Case {
    const char* name;
    fs::path linkTarget;  // where <prefix>/bin/vexlane leads; empty: no such command
    fs::path program;
    fs::path expected;
  };
  const Case cases[] = {
      {"installed, the command leads to it", "../lib/vexlane/desktop_runner", program,
       prefix / "bin/vexlane"},
      {"installed, no command", "", program, program},
      {"installed, the command leads elsewhere", "../lib/vexlane/other", program, program},
      {"a build tree", "../lib/vexlane/desktop_runner", build, build},
  };
  for (const auto& c : cases) {
    fs::remove(prefix / "bin/vexlane");
    if (!c.linkTarget.empty()) fs::create_symlink(c.linkTarget, prefix / "bin/vexlane");
    EXPECT_EQ(launchCommand(c.program), c.expected) << c.name;
  }
}

struct NotifierRig {
  TempDir dir{"vexlane-autostart"};
  XdgAutostartEntry facility{dir.path() / "autostart"};
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();

  std::unique_ptr<AutoStartNotifier> start() {
    auto n = std::make_unique<AutoStartNotifier>(facility, "Vexlane", "/opt/a b/desktop_runner");
    auto f = n->build();
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_FALSE(f.hasError());
    return n;
  }
  void settle(tk::Future<void> f, bool fails = false) {
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_EQ(f.hasError(), fails);
  }
  fs::path file() const { return dir.path() / "autostart" / "Vexlane.desktop"; }
};

TEST(AutoStartNotifier, EnablingSurvivesARestartAndDeletingTheFileDisablesIt) {
  NotifierRig rig;
  auto first = rig.start();
  EXPECT_EQ(first->state(), false);
  rig.settle(first->enable());
  EXPECT_EQ(first->state(), true);
  EXPECT_NE(readFile(rig.file()).find("Exec=\"/opt/a b/desktop_runner\"\n"), std::string::npos);
  EXPECT_EQ(rig.start()->state(), true);
  fs::remove(rig.file());
  EXPECT_EQ(rig.start()->state(), false);

  bool told = false;
  for (auto& r : rig.logs->records) {
    told = told || (r.loggerName == "AutoStartNotifier" && r.message == "auto start is [Enabled]");
  }
  EXPECT_TRUE(told);
}

TEST(AutoStartNotifier, DisablingWithoutAnEntrySucceeds) {
  NotifierRig rig;
  auto n = rig.start();
  rig.settle(n->disable());
  EXPECT_EQ(n->state(), false);
  rig.settle(n->enable());
  rig.settle(n->disable());
  EXPECT_FALSE(fs::exists(rig.file()));
}

TEST(AutoStartNotifier, AFailedSwitchLeavesTheState) {
  NotifierRig rig;
  auto n = rig.start();
  // The autostart directory's place is taken by a file: the entry cannot be written.
  std::ofstream(rig.dir.path() / "autostart") << "in the way";
  rig.settle(n->enable(), true);
  EXPECT_EQ(n->state(), false);
}

}  // namespace
}  // namespace app::features::auto_start
