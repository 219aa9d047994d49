// The system-tray icon with its context menu. The icon is one of the app's image assets; menu
// items carry their own click actions. Listeners hear presses on the icon where the tray host
// reports them: a status-notifier host (the desktop implementation) opens the menu on a click by
// itself and reports no presses, so there the menu is the way in. Published by the tray plug-in.
// Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kTrayPluginName[] = "tray";

struct TrayMenuItem {
  enum class Kind { kNormal, kCheckbox, kSeparator };
  Kind kind = Kind::kNormal;
  std::string label;
  std::optional<std::string> icon;  // an asset key
  bool checked = false;             // check boxes only
  bool disabled = false;
  std::optional<std::string> key;
  std::function<void()> onClick;  // may be empty
};

class TrayListener {
 public:
  virtual ~TrayListener() = default;
  // The icon was activated (left button, or whatever activation the tray host delivers).
  virtual void onTrayIconPrimaryPress() {}
  // The icon was asked for its menu (right button), where the host reports it.
  virtual void onTrayIconSecondaryPress() {}
};

class Tray {
 public:
  using Result = std::expected<void, std::string>;
  virtual ~Tray() = default;
  // Shows the icon (creating it on first use) from the asset `assetKey`.
  virtual Result setIcon(std::string_view assetKey) = 0;
  // Replaces the context menu.
  virtual Result setContextMenu(std::vector<TrayMenuItem> items) = 0;
  // Pops the context menu up at the pointer.
  virtual Result popUpContextMenu() = 0;
  // Removes the icon; a later setIcon shows a new one.
  virtual Result destroy() = 0;
  virtual void addListener(TrayListener* listener) = 0;
  virtual void removeListener(TrayListener* listener) = 0;
};

// Publishes the tray on the desktop's status-notifier host (ayatana-appindicator).
void registerTrayPlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
