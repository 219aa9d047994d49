/*
 * Runs SystemTrayNotifier against fakes and checks what reaches the tray. A test sets the status
 * or the service mode on a fake, calls build, then reads the menu, the icons and the number of
 * menus sent from FakeTray. The connection and mode fakes drop the listeners they are given, so a
 * change shows up after another build and not by itself. Clicks go the other way, from the tray's
 * menu to the services. The last test decodes the real icon files instead.
 */
#include "app/features/system_tray/notifier/system_tray_notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/features/window/testing/desktop_fakes.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"

namespace app::features::system_tray {
namespace {

using Kind = TrayConnectionStatus::Kind;
using Item = tk::plugins::TrayMenuItem;
using window::testing::FakeTray;
using window::testing::FakeWindowManager;
using window::testing::Journal;

class FakeConnection final : public TrayConnection {
 public:
  std::optional<TrayConnectionStatus> status() const override { return current; }
  tk::Future<void> toggleConnection() override {
    ++toggles;
    return tk::makeReadyFuture();
  }
  int addListener(std::function<void()>) override { return 1; }
  void removeListener(int) override {}
  std::optional<TrayConnectionStatus> current;  // none: still loading
  int toggles = 0;
};

// Keeps the names written, in order and with repeats, then takes the new one as its mode. It
// starts at systemProxy, the key of the "Computer-wide mode" row.
class FakeServiceMode final : public ServiceModeSetting {
 public:
  std::string current() const override { return mode; }
  tk::Future<void> update(std::string_view name) override {
    writes.emplace_back(name);
    mode = name;
    return tk::makeReadyFuture();
  }
  int addListener(std::function<void()>) override { return 1; }
  void removeListener(int) override {}
  std::string mode = "systemProxy";
  std::vector<std::string> writes;
};

// The notifier is declared last because it is given pointers to members above it and callbacks
// that read `english` and `dark` through `this`. Members are destroyed in reverse, so it goes
// before them. A Rig must not be copied or moved.
struct Rig {
  Journal journal;
  FakeWindowManager window{journal};
  FakeTray tray{journal};
  window::WindowNotifier windowService{{&window, &tray}};
  FakeConnection connection;
  FakeServiceMode serviceMode;
  core::localization::Translations english;
  bool dark = false;
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  SystemTrayNotifier notifier{
      {&tray, &windowService, &connection, &serviceMode,
       [this]() -> const core::localization::Translations& { return english; },
       [this] { return dark; }}};

  void build() {
    auto f = notifier.build();
    // A failed ASSERT leaves this helper but not the calling test, which goes on.
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_FALSE(f.hasError());
  }
  void status(Kind kind, bool failed = false) {
    connection.current = TrayConnectionStatus{kind, failed};
  }
};

// Turns an item into one line of text so that whole menus compare as strings: a ticked "Tun
// Tunnel" with key "tun" gives "tick:Tun Tunnel [x] key=tun". A separator has an empty label,
// hence "separator: (disabled)".
std::string describe(const Item& item) {
  std::string kind = item.kind == Item::Kind::kNormal     ? "normal"
                     : item.kind == Item::Kind::kCheckbox ? "tick"
                                                          : "separator";
  std::string out = kind + ":" + item.label;
  if (item.checked) out += " [x]";
  if (item.disabled) out += " (disabled)";
  if (item.key) out += " key=" + *item.key;
  if (item.icon) out += " icon=" + *item.icon;
  return out;
}

std::vector<std::string> describe(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(describe(i));
  return out;
}

TEST(SystemTray, TheMenuFollowsTheStatusAndTheMode) {
  struct Case {
    std::optional<TrayConnectionStatus> status;
    std::string toggle;
  };
  const Case cases[] = {
      {std::nullopt, "tick:Connect"},
      {TrayConnectionStatus{Kind::disconnected, false}, "tick:Connect"},
      {TrayConnectionStatus{Kind::disconnected, true}, "tick:Connect"},
      {TrayConnectionStatus{Kind::connecting, false}, "tick:Connecting (disabled)"},
      {TrayConnectionStatus{Kind::connected, false}, "tick:Disconnect"},
      {TrayConnectionStatus{Kind::disconnecting, false}, "tick:Disconnecting (disabled)"},
  };
  for (const auto& c : cases) {
    // The notifier remembers what it last sent, so a rig shared between the cases would skip a
    // menu that looks like the previous one.
    Rig rig;
    rig.connection.current = c.status;
    // Differs from the fake's starting mode, so the tick on "Tun Tunnel" shows that the setting
    // was read.
    rig.serviceMode.mode = "tun";
    rig.build();
    EXPECT_EQ(describe(rig.tray.menu),
              (std::vector<std::string>{
                  "normal:Dashboard",
                  "separator: (disabled)",
                  c.toggle,
                  "separator: (disabled)",
                  "normal:Service Mode (disabled) icon=assets/images/tray_icon.ico",
                  "tick:Smart mode key=proxy",
                  "tick:Computer-wide mode key=systemProxy",
                  "tick:Tun Tunnel [x] key=tun",
                  "tick:Tun Service key=tunService",
                  "separator: (disabled)",
                  "normal:Quit",
              }))
        << c.toggle;
  }
}

TEST(SystemTray, AnUnavailableStatusIsShownAsDisconnectedAndSaysSo) {
  Rig rig;
  rig.build();
  bool said = false;
  for (auto& r : rig.logs->records) {
    said =
        said || (r.loggerName == "SystemTrayNotifier" && r.level == core::logger::LogLevel::debug &&
                 r.message == "falling back to disconnected (connection status unavailable)");
  }
  EXPECT_TRUE(said);
  EXPECT_EQ(rig.tray.icons, std::vector<std::string>{"assets/images/tray_icon.png"});
}

TEST(SystemTray, TheIconChangesOnlyWithItsStatus) {
  Rig rig;
  rig.dark = true;
  rig.status(Kind::disconnected);
  rig.build();
  // The appearance alone does not change the icon.
  rig.dark = false;
  rig.build();
  const std::pair<Kind, bool> steps[] = {
      {Kind::connecting, false},    {Kind::connected, false},   {Kind::connected, false},
      {Kind::disconnecting, false}, {Kind::disconnected, true}, {Kind::disconnected, false},
  };
  for (auto [kind, failed] : steps) {
    rig.status(kind, failed);
    rig.build();
  }
  // Eight builds give five icons: the switch to light, the second connected and the last
  // disconnected add none. Connecting and disconnecting share one picture, and `failed` makes no
  // difference to it.
  EXPECT_EQ(rig.tray.icons, (std::vector<std::string>{
                                "assets/images/tray_icon_dark.png",
                                "assets/images/tray_icon_disconnected.png",
                                "assets/images/tray_icon_connected.png",
                                "assets/images/tray_icon_disconnected.png",
                                "assets/images/tray_icon.png",
                            }));
}

TEST(SystemTray, ASameLookingMenuIsNotSentAgainEvenAfterAFailure) {
  Rig rig;
  rig.build();
  rig.build();
  EXPECT_EQ(rig.tray.menusSent, 1);
  rig.serviceMode.mode = "proxy";
  rig.build();
  EXPECT_EQ(rig.tray.menusSent, 2);
  // Row 5 is the first mode, after Dashboard, a separator, the toggle, a separator and the Service
  // Mode heading.
  EXPECT_EQ(describe(rig.tray.menu[5]), "tick:Smart mode [x] key=proxy");

  // A refused menu fails the build and is not tried again until something in it changes.
  rig.tray.failMenu = true;
  rig.status(Kind::connected);
  // Called directly because Rig::build expects a build without an error.
  auto f = rig.notifier.build();
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  EXPECT_TRUE(f.hasError());
  rig.build();
  // One menu at the start, one for the new mode and the refused one, which the fake counts too;
  // the build after the refusal sent none.
  EXPECT_EQ(rig.tray.menusSent, 3);
  // A failed icon is not retried either.
  rig.tray.failIcon = true;
  rig.status(Kind::connecting);
  rig.tray.failMenu = false;
  // Rig::build checks for an error, so a failed icon, unlike a refused menu, must not fail the
  // build.
  rig.build();
  rig.build();
  // Disconnected, connected and connecting: the failed icon counts once although two builds ran
  // with it.
  EXPECT_EQ(rig.tray.icons.size(), 3u);
}

TEST(SystemTray, MenuItemsAct) {
  Rig rig;
  rig.build();
  ASSERT_TRUE(rig.tray.click("Dashboard"));
  ASSERT_TRUE(tk::runUntil([&] { return rig.window.focused; }));
  EXPECT_TRUE(rig.window.visible);

  ASSERT_TRUE(rig.tray.click("Connect"));
  tk::drainMainLoop();
  EXPECT_EQ(rig.connection.toggles, 1);

  // Choosing the current mode writes it again.
  ASSERT_TRUE(rig.tray.click("Tun Service"));
  ASSERT_TRUE(rig.tray.click("Computer-wide mode"));
  tk::drainMainLoop();
  EXPECT_EQ(rig.serviceMode.writes, (std::vector<std::string>{"tunService", "systemProxy"}));

  ASSERT_TRUE(rig.tray.click("Quit"));
  // WindowNotifier::quit removes the tray icon before it destroys the window, so the tray's entry
  // is in the journal once this wait ends.
  ASSERT_TRUE(tk::runUntil([&] { return rig.window.destroyed; }));
  EXPECT_EQ(std::count(rig.journal.begin(), rig.journal.end(), "tray.destroy"), 1);
}

TEST(SystemTray, WithoutAConnectionServiceTheToggleLogsAnError) {
  Journal journal;
  FakeWindowManager window{journal};
  FakeTray tray{journal};
  window::WindowNotifier windowService{{&window, &tray}};
  core::localization::Translations english;
  auto logs = core::testing::recordLogs();
  // Connection and service mode are null and the appearance callback is empty, a set-up that Rig
  // does not offer.
  SystemTrayNotifier notifier{{&tray,
                               &windowService,
                               nullptr,
                               nullptr,
                               [&]() -> const core::localization::Translations& { return english; },
                               {}}};
  auto f = notifier.build();
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  // No mode is ticked while the setting is not there.
  for (auto& item : tray.menu) EXPECT_FALSE(item.checked) << item.label;
  ASSERT_TRUE(tray.click("Connect"));
  ASSERT_TRUE(tray.click("Smart mode"));
  tk::drainMainLoop();
  int errors = 0;
  for (auto& r : logs->records) errors += r.level == core::logger::LogLevel::error;
  // One error for the toggle and one for the mode; neither click may fail silently.
  EXPECT_EQ(errors, 2);
}

}  // namespace
}  // namespace app::features::system_tray

namespace app::features::system_tray {
namespace {

// Every icon the tray can be given is built into the program's assets, and the tray decodes it.
TEST(SystemTray, EveryIconFileIsBuiltAndReadable) {
  const std::filesystem::path data = std::filesystem::path(::base::testing::binaryDir()) / "data";
  // The icon of the Service Mode row does not come from trayIconAsset, so it is listed by hand.
  std::vector<std::string> assets = {"assets/images/tray_icon.ico"};
  for (auto status :
       {TrayIconStatus::disconnected, TrayIconStatus::connected, TrayIconStatus::disconnecting}) {
    for (bool dark : {false, true}) assets.push_back(trayIconAsset(status, dark));
  }
  for (const auto& asset : assets) {
    GError* error = nullptr;
    // Loading decodes the image, so a damaged file fails as well as an absent one. The caller owns
    // the returned image and the error, and `error` has to be null before the call.
    GdkPixbuf* image = gdk_pixbuf_new_from_file((data / asset).c_str(), &error);
    EXPECT_NE(image, nullptr) << asset << ": " << (error ? error->message : "");
    if (image) g_object_unref(image);
    if (error) g_error_free(error);
  }
}

}  // namespace
}  // namespace app::features::system_tray
