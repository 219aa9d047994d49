/*
 * Turns the connection status, service mode and translations into a tray icon and a menu. build()
 * reads the inputs afresh, sends the icon if its status differs from the last one, then builds the
 * whole menu and sends it only if a text key made from it differs. Clicks go the other way: each
 * item's action runs through runClick, which logs errors because no caller is there to take them.
 * A click does not rebuild the menu; its effect shows at the next build().
 */
#include "app/features/system_tray/notifier/system_tray_notifier.h"

#include <stdexcept>

#include "app/core/localization/translated_text.h"

namespace app::features::system_tray {
namespace {

using Kind = TrayConnectionStatus::Kind;
using Item = tk::plugins::TrayMenuItem;
using core::localization::translatedText;

// Used only in the menu key and not shown, so these names need no translation.
std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::disconnected:
      return "Disconnected";
    case Kind::connecting:
      return "Connecting";
    case Kind::connected:
      return "Connected";
    case Kind::disconnecting:
      return "Disconnecting";
  }
  return "Disconnected";
}

std::string toggleLabelKey(Kind kind) {
  switch (kind) {
    case Kind::disconnected:
      return "tray.status.connect";
    case Kind::connecting:
      return "tray.status.connecting";
    case Kind::connected:
      return "tray.status.disconnect";
    case Kind::disconnecting:
      return "tray.status.disconnecting";
  }
  return "tray.status.connect";
}

// An error of a click's action reaches no caller: it is logged like any uncaught error.
void logUncaught(std::exception_ptr e) {
  core::logger::Logger::app().error("Uncaught error: " + core::logger::describeError(e), e);
}

// An action can fail in two ways, by throwing before it returns a future or through the future
// itself; both end in the log, so no exception escapes into the tray's click callback.
template <class F>
void runClick(F action) {
  tk::Future<void> running;
  try {
    running = action();
  } catch (...) {
    logUncaught(std::current_exception());
    return;
  }
  running.catchError([](std::exception_ptr e) { logUncaught(e); });
}

Item separator() {
  Item item;
  item.kind = Item::Kind::kSeparator;
  item.disabled = true;
  return item;
}

}  // namespace

std::string trayIconAsset(TrayIconStatus status, bool darkAppearance) {
  switch (status) {
    case TrayIconStatus::disconnected:
      return darkAppearance ? "assets/images/tray_icon_dark.png" : "assets/images/tray_icon.png";
    case TrayIconStatus::connected:
      return "assets/images/tray_icon_connected.png";
    case TrayIconStatus::disconnecting:
      return "assets/images/tray_icon_disconnected.png";
  }
  return "assets/images/tray_icon.png";
}

// A failed disconnect and a connection still on its way share one icon: {disconnected, failed} and
// {connecting} both give disconnecting.
TrayIconStatus trayIconStatusOf(const TrayConnectionStatus& status) {
  if (status.kind == Kind::disconnected && !status.failed) return TrayIconStatus::disconnected;
  if (status.kind == Kind::connected) return TrayIconStatus::connected;
  return TrayIconStatus::disconnecting;
}

SystemTrayNotifier::SystemTrayNotifier(SystemTrayPorts ports) : ports_(std::move(ports)) {
  if (ports_.tray == nullptr || ports_.window == nullptr || !ports_.translations) {
    throw std::invalid_argument("the tray service needs a tray, a window and translations");
  }
}

void SystemTrayNotifier::setIcon(TrayIconStatus status) {
  // The appearance is read only here, and build() calls this only when the icon status changes; to
  // show a new appearance under the same status, call setIcon directly.
  const bool dark = ports_.darkAppearance && ports_.darkAppearance();
  try {
    (void)ports_.tray->setIcon(trayIconAsset(status, dark));
  } catch (...) {
    // A missing icon leaves the tray as it was; the menu still works.
  }
}

tk::Future<void> SystemTrayNotifier::build() {
  std::optional<TrayConnectionStatus> read;
  if (ports_.connection != nullptr) read = ports_.connection->status();
  if (!read) loggy().debug("falling back to disconnected (connection status unavailable)");
  const TrayConnectionStatus status = read.value_or(TrayConnectionStatus{});
  std::optional<std::string> mode;
  if (ports_.serviceMode != nullptr) mode = ports_.serviceMode->current();
  const auto& t = ports_.translations();

  // Both remembered fields are compared and updated before anything is sent, so overlapping
  // builds never send the same icon or menu twice.
  const TrayIconStatus iconStatus = trayIconStatusOf(status);
  // lastIconStatus_ is empty before the first build, so that build sets the icon whatever the
  // status.
  if (iconStatus != lastIconStatus_) {
    lastIconStatus_ = iconStatus;
    setIcon(iconStatus);
  }

  auto items = menu(status, mode, t);
  std::string key = std::string(kindName(status.kind));
  // The indices follow the order in menu(): 0 dashboard, 2 toggle, 5 to 8 the modes, last quit,
  // with separators at 1, 3 and 9 and the heading at 4. Moving or adding an item there means
  // changing them here. While connected in "tun" mode the key starts "Connected|false|tun|".
  key += "|" + std::string(items[2].disabled ? "true" : "false");
  key += "|" + mode.value_or("");
  key += "|" + items[0].label;
  key += "|" + items[2].label;
  for (std::size_t i = 0; i < kServiceModeNames.size(); ++i) {
    key += "|" + std::string(kServiceModeNames[i]) + ":" + items[5 + i].label;
  }
  key += "|" + items.back().label;
  if (key == lastMenuKey_) return tk::makeReadyFuture();
  lastMenuKey_ = key;
  // The key has to be finished by now, as the items are moved away here.
  auto sent = ports_.tray->setContextMenu(std::move(items));
  if (!sent) {
    return tk::makeErrorFuture<void>(std::make_exception_ptr(
        std::runtime_error("the tray did not take the menu: " + sent.error())));
  }
  return tk::makeReadyFuture();
}

std::vector<Item> SystemTrayNotifier::menu(const TrayConnectionStatus& status,
                                           const std::optional<std::string>& mode,
                                           const core::localization::Translations& t) {
  std::vector<Item> items;
  // The click handlers outlive this call, so they capture copies of the port pointers, not
  // references to locals.
  window::WindowNotifier* windowService = ports_.window;

  Item dashboard;
  dashboard.label = translatedText(t, "tray.dashboard");
  dashboard.onClick = [windowService] { runClick([&] { return windowService->open(true); }); };
  items.push_back(std::move(dashboard));
  items.push_back(separator());

  Item toggle;
  toggle.kind = Item::Kind::kCheckbox;
  toggle.label = translatedText(t, toggleLabelKey(status.kind));
  // No toggling while a change is under way; the label then names the step in progress.
  toggle.disabled = status.kind == Kind::connecting || status.kind == Kind::disconnecting;
  TrayConnection* connection = ports_.connection;
  toggle.onClick = [connection] {
    runClick([&]() -> tk::Future<void> {
      // Checked at click time, so the menu can be built without a connection; the click then logs
      // this error.
      if (connection == nullptr)
        throw std::runtime_error("the connection service is not available");
      return connection->toggleConnection();
    });
  };
  items.push_back(std::move(toggle));
  items.push_back(separator());

  Item heading;
  heading.label = translatedText(t, "config.serviceMode");
  heading.icon = "assets/images/tray_icon.ico";
  heading.disabled = true;
  items.push_back(std::move(heading));

  for (std::string_view name : kServiceModeNames) {
    Item item;
    item.kind = Item::Kind::kCheckbox;
    item.label = translatedText(t, "config.shortServiceModes." + std::string(name));
    item.key = std::string(name);
    // An empty mode equals no name, so without a service-mode setting nothing is ticked.
    item.checked = mode == name;
    // The key is an owned string because the handler runs long after this loop, and
    // switchServiceMode takes a string.
    item.onClick = [this, key = std::string(name)] { switchServiceMode(key); };
    items.push_back(std::move(item));
  }
  items.push_back(separator());

  Item quit;
  quit.label = translatedText(t, "tray.quit");
  quit.onClick = [windowService] { runClick([&] { return windowService->quit(); }); };
  items.push_back(std::move(quit));
  return items;
}

void SystemTrayNotifier::switchServiceMode(const std::string& name) {
  // Capturing name by reference works because runClick calls the action before it returns. Both
  // throws below end in its log, and an unknown name is refused before the setting is touched.
  runClick([&]() -> tk::Future<void> {
    bool known = false;
    for (auto mode : kServiceModeNames) known = known || mode == name;
    if (!known) throw std::invalid_argument("no service mode named [" + name + "]");
    loggy().debug("switching service mode: [" + name + "]");
    if (ports_.serviceMode == nullptr) {
      throw std::runtime_error("the service-mode setting is not available");
    }
    return ports_.serviceMode->update(name);
  });
}

}  // namespace app::features::system_tray
