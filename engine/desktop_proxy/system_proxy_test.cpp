#include "engine/desktop_proxy/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/desktop_proxy/desktop_proxy_store.h"
#include "engine/desktop_proxy/gio_library.h"
#include "engine/desktop_proxy/system_proxy_record.h"
#include "engine/testing/box_config.h"

namespace engine::protocol::mixed {
namespace {

using adapter::ProxySettings;

// Settings shaped like a desktop's: a mode and one address; writing "mode=manual" can be refused
// after the address went in, as a store that fails half-way does.
class FakeStore final : public adapter::ProxySettingsStore {
 public:
  ProxySettings values{{"mode", "auto"}, {"host", "corp-proxy"}, {"port", "3128"}};
  bool refuseManual = false;
  std::string name() const override { return "fake"; }
  ProxySettings read() override { return values; }
  void write(const ProxySettings& s) override {
    for (const auto& [k, v] : s) {
      if (refuseManual && k == "mode" && v == "manual") throw std::runtime_error("read-only");
      values[k] = v;
    }
  }
  ProxySettings pointingAt(const std::string& host, uint16_t port) const override {
    return {{"mode", "manual"}, {"host", host}, {"port", std::to_string(port)}};
  }
  ProxySettings unset() const override { return {{"mode", "none"}, {"host", ""}, {"port", "0"}}; }
};

const ProxySettings kCorporate{{"mode", "auto"}, {"host", "corp-proxy"}, {"port", "3128"}};

TEST(SystemProxy, SwitchesWhileTheMixedInboundRunsAndRestoresOnClose) {
  base::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  uint16_t port = base::testing::freePort();
  BoxOptions o;
  o.systemProxy = store;
  o.systemProxyRecord = (dir.path() / "record.json").string();
  const nlohmann::json config = {{"log", {{"disabled", true}}},
                                 {"inbounds",
                                  {{{"type", "mixed"},
                                    {"tag", "in"},
                                    {"listen", "127.0.0.1"},
                                    {"listen_port", port},
                                    {"set_system_proxy", true}}}}};
  auto box = Box::create(engine::testing::configFrom(config), o);
  box->start();
  EXPECT_EQ(store->values, store->pointingAt("127.0.0.1", port));
  auto record = loadSystemProxyRecord(o.systemProxyRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, ::getpid());
  EXPECT_EQ(record->store, "fake");
  EXPECT_EQ(record->previous, kCorporate);
  box->close();
  EXPECT_EQ(store->values, kCorporate);
  EXPECT_FALSE(std::filesystem::exists(o.systemProxyRecord));
}

TEST(SystemProxy, AFailedSwitchPutsBackWhatItWroteAndLeavesNoRecord) {
  base::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  store->refuseManual = true;
  SystemProxy p(store, dir.path() / "record.json");
  EXPECT_THROW(p.enable("127.0.0.1", 2080), std::runtime_error);
  EXPECT_FALSE(p.enabled());
  EXPECT_EQ(store->values, kCorporate);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "record.json"));
}

// Settings left pointing at this program by a run that restored nothing are never taken for the
// user's: restoring them would leave the desktop on a proxy that is gone.
TEST(SystemProxy, ItsOwnSettingsAreNotSavedAsTheEarlierOnes) {
  base::testing::TempDir dir;
  auto store = std::make_shared<FakeStore>();
  store->values = store->pointingAt("127.0.0.1", 2080);
  SystemProxy p(store, dir.path() / "record.json");
  p.enable("127.0.0.1", 2080);
  EXPECT_EQ(loadSystemProxyRecord(dir.path() / "record.json")->previous, store->unset());
  p.restore();
  EXPECT_EQ(store->values, store->unset());
}

pid_t endedProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(SystemProxy, RecoveryRestoresTheRecordOfAnEndedRunOnly) {
  struct Case {
    const char* name;
    std::optional<SystemProxyRecord> record;  // nullopt: no file
    std::string fileText;                     // written instead when not empty
    bool restored;
    bool recordKept;
    std::string said;  // a part of the returned line, empty: nothing said
  };
  const ProxySettings stale{{"mode", "manual"}, {"host", "127.0.0.1"}, {"port", "2080"}};
  const Case cases[] = {
      {"no record", std::nullopt, "", false, false, ""},
      {"ended run", SystemProxyRecord{endedProcess(), "fake", kCorporate}, "", true, false,
       "restored the system proxy settings"},
      {"running process", SystemProxyRecord{::getppid(), "fake", kCorporate}, "", false, true, ""},
      {"unknown store", SystemProxyRecord{endedProcess(), "other", kCorporate}, "", false, true,
       "unknown settings store \"other\""},
      {"damaged", std::nullopt, "{\"pid\": ", false, true, "damaged"},
  };
  for (const auto& c : cases) {
    base::testing::TempDir dir;
    auto path = dir.path() / "record.json";
    if (c.record) saveSystemProxyRecord(path, *c.record);
    if (!c.fileText.empty()) std::ofstream(path) << c.fileText;
    auto store = std::make_shared<FakeStore>();
    store->values = stale;
    std::string said = recoverSystemProxy(
        path, [&](std::string_view name) { return name == "fake" ? store : nullptr; });
    EXPECT_EQ(store->values, c.restored ? kCorporate : stale) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.recordKept) << c.name;
    if (c.said.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    }
  }
}

TEST(SystemProxy, TheDesktopChoosesTheStore) {
  const std::pair<const char*, const char*> cases[] = {
      {"KDE", "kde"},    {"GNOME", "gnome"}, {"ubuntu:GNOME", "gnome"}, {"X-Cinnamon", "gnome"},
      {"XFCE", nullptr}, {"", nullptr},      {"LXQt:XFCE", nullptr},
  };
  for (const auto& [desktop, store] : cases) {
    auto chosen = desktopProxyStore(desktop);
    if (store == nullptr) {
      EXPECT_EQ(chosen, nullptr) << desktop;
    } else {
      ASSERT_NE(chosen, nullptr) << desktop;
      EXPECT_EQ(chosen->name(), store) << desktop;
    }
  }
}

// What the stores do with the functions is checked against the real settings by the command
// line's system proxy tests; here: one load, every function found.
TEST(GioLibrary, LoadsOnceWithEveryFunction) {
  const GioFunctions& gio = Gio();
  EXPECT_EQ(&Gio(), &gio);
  for (const void* fn :
       {reinterpret_cast<const void*>(gio.settings_schema_source_get_default),
        reinterpret_cast<const void*>(gio.settings_schema_source_lookup),
        reinterpret_cast<const void*>(gio.settings_schema_unref),
        reinterpret_cast<const void*>(gio.settings_new),
        reinterpret_cast<const void*>(gio.settings_get_string),
        reinterpret_cast<const void*>(gio.settings_set_string),
        reinterpret_cast<const void*>(gio.settings_get_int),
        reinterpret_cast<const void*>(gio.settings_set_int),
        reinterpret_cast<const void*>(gio.settings_sync),
        reinterpret_cast<const void*>(gio.bus_get_sync),
        reinterpret_cast<const void*>(gio.dbus_connection_emit_signal),
        reinterpret_cast<const void*>(gio.dbus_connection_flush_sync),
        reinterpret_cast<const void*>(gio.variant_new),
        reinterpret_cast<const void*>(gio.object_get),
        reinterpret_cast<const void*>(gio.object_unref), reinterpret_cast<const void*>(gio.free)}) {
    EXPECT_NE(fn, nullptr);
  }
}

TEST(GioLibrary, NamesWhatItCannotLoad) {
  const std::pair<const char*, const char*> cases[] = {
      {"libvex-no-such-gio.so.0", "cannot load libvex-no-such-gio.so.0: "},
      // A library that is there but is not GIO.
      {"libz.so.1", "cannot load libz.so.1: it has no g_settings_schema_source_get_default"},
  };
  for (const auto& [soname, want] : cases) {
    try {
      loadGioFunctions(soname);
      ADD_FAILURE() << soname << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol::mixed
