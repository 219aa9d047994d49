// `corecli run` with the system proxy switch and the desktop's proxy settings, on private settings
// only: GNOME's in a GSettings key file under a temporary XDG_CONFIG_HOME
// (GSETTINGS_BACKEND=keyfile, read and written with the gsettings tool), KDE's kioslaverc there
// through a stand-in for KDE's kreadconfig5/kwriteconfig5 on PATH. A run stopped by a signal
// restores the earlier settings; a run killed outright leaves them switched, and the next start
// restores them before it connects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/peers.h"
#include "base/text.h"
#include "tests/process_runner.h"
#include "tests/programs.h"
#include "tests/test_files.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using base::testing::freePort;
using base::testing::TempDir;
using base::testing::waitFor;
using vex::testing::kCorecli;
using vex::testing::readFile;

// kreadconfig5/kwriteconfig5 as far as the proxy switch uses them, on $XDG_CONFIG_HOME/<file>.
constexpr const char* kFakeKdeConfig = R"py(#!/usr/bin/python3
import configparser, os, sys
args = sys.argv[1:]
opts, value, delete = {}, None, False
while args:
    a = args.pop(0)
    if a in ("--file", "--group", "--key"):
        opts[a] = args.pop(0)
    elif a == "--delete":
        delete = True
    elif a == "--":
        value = args.pop(0)
    else:
        value = a
path = os.path.join(os.environ["XDG_CONFIG_HOME"], opts["--file"])
c = configparser.ConfigParser(interpolation=None, delimiters=("=",))
c.optionxform = str
c.read(path)
group, key = opts["--group"], opts["--key"]
if os.path.basename(sys.argv[0]).startswith("kread"):
    print(c.get(group, key, fallback=""))
    sys.exit(0)
if delete:
    if c.has_section(group):
        c.remove_option(group, key)
else:
    if not c.has_section(group):
        c.add_section(group)
    c.set(group, key, value)
with open(path, "w") as f:
    c.write(f, space_around_delimiters=False)
)py";

// A temporary home for one desktop's settings and the runs of corecli on it.
class DesktopRig {
 public:
  explicit DesktopRig(const std::string& desktop) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      env_[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    env_["XDG_CURRENT_DESKTOP"] = desktop;
    env_["XDG_CONFIG_HOME"] = dir_.file("config");
    env_["HOME"] = dir_.path().string();
    env_["GSETTINGS_BACKEND"] = "keyfile";
    env_["PATH"] = dir_.file("bin") + ":" + env_["PATH"];
    std::filesystem::create_directories(dir_.path() / "config");
    for (const char* tool : {"kreadconfig5", "kwriteconfig5"}) {
      ::chmod(dir_.write("bin/" + std::string(tool), kFakeKdeConfig).c_str(), 0755);
    }
    mixed_ = freePort();
    dir_.write("profile.json", R"({"outbounds": [{"type": "direct", "tag": "out"}]})");
  }

  uint16_t mixed() const { return mixed_; }
  const TempDir& dir() const { return dir_; }

  // Runs a program to its end with the rig's environment; its standard output.
  std::string tool(const std::vector<std::string>& argv) {
    auto r = vex::testing::runProcess("/usr/bin/env", withEnv(argv), dir_.path().string());
    EXPECT_EQ(r.exitStatus, 0) << argv[0] << ": " << r.err;
    return std::string(base::trimEnd(r.out, "\n"));
  }
  std::string gsettings(const std::string& schema, const std::string& key) {
    return tool({"gsettings", "get", schema, key});
  }

  // Starts `corecli run` in the background and waits until it serves. The settings file, which
  // takes the place of the command line's core options, carries the switch.
  pid_t start(bool systemProxy) {
    dir_.write("settings.json", R"({"execute-config-as-is": true, "log-level": "warn",
        "mixed-port": )" + std::to_string(mixed_) +
                                    R"(, "local-dns-port": )" + std::to_string(freePort()) +
                                    R"(, "set-system-proxy": )" + (systemProxy ? "true" : "false") +
                                    "}");
    std::vector<std::string> argv{"run",
                                  "-c",
                                  "profile.json",
                                  "-d",
                                  "settings.json",
                                  "--api-port",
                                  std::to_string(freePort())};
    argv.insert(argv.begin(), kCorecli);
    auto full = withEnv(argv);
    std::vector<char*> cargs;
    for (auto& a : full) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const std::string out = dir_.file("run.out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    pid_t pid = -1;
    char env[] = "/usr/bin/env";
    cargs[0] = env;
    EXPECT_EQ(posix_spawn(&pid, env, &fa, nullptr, cargs.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    bool up = waitFor(
        [&] { return output().find("Waiting for CTRL+C to stop") != std::string::npos; }, 20s);
    EXPECT_TRUE(up) << output();
    return pid;
  }
  // Sends `sig` and returns the exit status (-1: ended by the signal).
  int stop(pid_t pid, int sig) {
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string output() const { return readFile(dir_.file("run.out")); }
  bool recordExists() const {
    return std::filesystem::exists(dir_.path() / "system-proxy-previous.json");
  }

 private:
  std::vector<std::string> withEnv(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"-i"};
    for (const auto& [k, v] : env_) full.push_back(k + "=" + v);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  TempDir dir_{"vexlane-sysproxy"};
  std::map<std::string, std::string> env_;
  uint16_t mixed_ = 0;
};

struct GnomeProxy {
  std::string mode, host, port;
  bool operator==(const GnomeProxy&) const = default;
};
std::ostream& operator<<(std::ostream& o, const GnomeProxy& p) {
  return o << p.mode << " " << p.host << ":" << p.port;
}

GnomeProxy gnomeProxy(DesktopRig& rig) {
  return {rig.gsettings("org.gnome.system.proxy", "mode"),
          rig.gsettings("org.gnome.system.proxy.http", "host"),
          rig.gsettings("org.gnome.system.proxy.http", "port")};
}

const GnomeProxy kCorporate{"'auto'", "'corp-proxy'", "3128"};

void setCorporate(DesktopRig& rig) {
  rig.tool({"gsettings", "set", "org.gnome.system.proxy", "mode", "auto"});
  rig.tool({"gsettings", "set", "org.gnome.system.proxy.http", "host", "corp-proxy"});
  rig.tool({"gsettings", "set", "org.gnome.system.proxy.http", "port", "3128"});
}

TEST(CorecliSystemProxy, AStopBySignalRestoresGnomeSettings) {
  for (int sig : {SIGTERM, SIGINT}) {
    DesktopRig rig("ubuntu:GNOME");
    setCorporate(rig);
    pid_t run = rig.start(true);
    const std::string port = std::to_string(rig.mixed());
    EXPECT_EQ(gnomeProxy(rig), (GnomeProxy{"'manual'", "'127.0.0.1'", port})) << rig.output();
    EXPECT_EQ(rig.gsettings("org.gnome.system.proxy.socks", "port"), port);
    EXPECT_TRUE(rig.recordExists());
    EXPECT_EQ(rig.stop(run, sig), 0) << sig << rig.output();
    EXPECT_EQ(gnomeProxy(rig), kCorporate) << sig << rig.output();
    EXPECT_FALSE(rig.recordExists()) << sig;
  }
}

// After a kill, the next start puts the earlier settings back first: a run without the switch
// leaves them so; a run with it saves them (not its predecessor's) and restores them at its stop.
TEST(CorecliSystemProxy, TheStartAfterAKillRestoresGnomeSettings) {
  for (bool secondSwitches : {false, true}) {
    DesktopRig rig("GNOME");
    setCorporate(rig);
    rig.stop(rig.start(true), SIGKILL);
    EXPECT_EQ(rig.gsettings("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_TRUE(rig.recordExists());

    pid_t second = rig.start(secondSwitches);
    EXPECT_NE(rig.output().find("restored the system proxy settings"), std::string::npos)
        << rig.output();
    if (!secondSwitches) {
      EXPECT_EQ(gnomeProxy(rig), kCorporate) << rig.output();
    }
    EXPECT_EQ(rig.stop(second, SIGTERM), 0) << rig.output();
    EXPECT_EQ(gnomeProxy(rig), kCorporate) << secondSwitches << rig.output();
    EXPECT_FALSE(rig.recordExists());
  }
}

TEST(CorecliSystemProxy, KdeSettingsAreSwitchedInKioslavercAndRestored) {
  DesktopRig rig("KDE");
  const std::string before =
      "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://corp/proxy.pac\n"
      "httpProxy=http://corp 3128\n\n";
  const std::string file = rig.dir().write("config/kioslaverc", before);
  pid_t run = rig.start(true);
  const std::string at = "127.0.0.1 " + std::to_string(rig.mixed());
  const std::string during = readFile(file);
  for (const std::string& line : std::vector<std::string>{
           "ProxyType=1", "httpProxy=http://" + at, "httpsProxy=http://" + at,
           "socksProxy=socks://" + at, "Proxy Config Script=http://corp/proxy.pac"}) {
    EXPECT_NE(during.find(line + "\n"), std::string::npos) << line << " in\n" << during;
  }
  rig.stop(run, SIGKILL);
  pid_t next = rig.start(false);
  EXPECT_EQ(readFile(file), before) << rig.output();
  EXPECT_EQ(rig.stop(next, SIGTERM), 0);
}

TEST(CorecliSystemProxy, OtherDesktopsAreToldTheSettingsStayAsTheyAre) {
  DesktopRig rig("XFCE");
  setCorporate(rig);
  pid_t run = rig.start(true);
  EXPECT_NE(rig.output().find("system proxy not set: the desktop \"XFCE\""), std::string::npos)
      << rig.output();
  EXPECT_EQ(gnomeProxy(rig), kCorporate);
  EXPECT_FALSE(rig.recordExists());
  EXPECT_EQ(rig.stop(run, SIGTERM), 0);
}

}  // namespace
