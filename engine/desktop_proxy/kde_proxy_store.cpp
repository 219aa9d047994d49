#include "engine/desktop_proxy/kde_proxy_store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/desktop_proxy/gio_library.h"

extern char** environ;

namespace engine::protocol::mixed {

namespace {

constexpr const char* kFile = "kioslaverc";
constexpr const char* kGroup = "Proxy Settings";
constexpr const char* kKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy"};

// The first directory of PATH holding an executable `name`; empty when none does.
std::string onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct Tools {
  std::string read, write;
};

Tools findTools() {
  for (const char* version : {"6", "5"}) {
    Tools t{onPath(std::string("kreadconfig") + version),
            onPath(std::string("kwriteconfig") + version)};
    if (!t.read.empty() && !t.write.empty()) return t;
  }
  throw std::runtime_error("kreadconfig and kwriteconfig (5 or 6) are not installed");
}

// Runs `argv` without a shell and returns its standard output; throws when it cannot start or
// exits with a failure.
std::string run(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(pipeFds[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::filesystem::path(argv[0]).filename().string() + " failed");
  }
  return out;
}

// Tells running KDE programs to read their proxy settings again. Without a session bus there is
// nobody to tell: the settings are written and read at each program's next start.
void announceChange() {
  const GioFunctions& gio = Gio();
  GDBusConnection* bus = gio.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  gio.dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", gio.variant_new("(s)", ""), nullptr);
  gio.dbus_connection_flush_sync(bus, nullptr, nullptr);
  gio.object_unref(bus);
}

class KdeProxyStore final : public adapter::ProxySettingsStore {
 public:
  std::string name() const override { return "kde"; }

  adapter::ProxySettings read() override {
    Tools tools = findTools();
    adapter::ProxySettings out;
    for (const char* key : kKeys) {
      std::string v = run({tools.read, "--file", kFile, "--group", kGroup, "--key", key});
      out[key] = base::trimEnd(v, "\r\n");
    }
    return out;
  }

  // ProxyType goes last when it turns the proxy on and first when it turns it off, so no program
  // reads a half-written address; an empty value deletes the key.
  void write(const adapter::ProxySettings& settings) override {
    Tools tools = findTools();
    auto writeKey = [&](const std::string& key, const std::string& value) {
      std::vector<std::string> argv{tools.write, "--file", kFile, "--group", kGroup, "--key", key};
      if (value.empty()) {
        argv.push_back("--delete");
      } else {
        argv.push_back("--");
        argv.push_back(value);
      }
      run(argv);
    };
    auto type = settings.find("ProxyType");
    bool typeFirst = type != settings.end() && type->second != "1";
    if (typeFirst) writeKey(type->first, type->second);
    for (const auto& [key, value] : settings) {
      if (key != "ProxyType") writeKey(key, value);
    }
    if (!typeFirst && type != settings.end()) writeKey(type->first, type->second);
    announceChange();
  }

  adapter::ProxySettings pointingAt(const std::string& host, uint16_t port) const override {
    std::string at = host + " " + std::to_string(port);
    return {{"ProxyType", "1"},
            {"httpProxy", "http://" + at},
            {"httpsProxy", "http://" + at},
            {"socksProxy", "socks://" + at}};
  }

  adapter::ProxySettings unset() const override {
    return {{"ProxyType", "0"}, {"httpProxy", ""}, {"httpsProxy", ""}, {"socksProxy", ""}};
  }
};

}  // namespace

adapter::ProxySettingsStorePtr kdeProxyStore() { return std::make_shared<KdeProxyStore>(); }

}  // namespace engine::protocol::mixed
