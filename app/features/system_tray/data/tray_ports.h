// What the tray reads of the connection and of the service-mode setting, and how it acts on them.
// Both are interfaces: the services behind them belong to the connection and options layers, and
// the tray is given none while those are not part of the app.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/async/future.h"

namespace app::features::system_tray {

// The connection status as the tray sees it.
struct TrayConnectionStatus {
  enum class Kind { disconnected, connecting, connected, disconnecting };
  Kind kind = Kind::disconnected;
  bool failed = false;  // Disconnected after a failure
  friend bool operator==(const TrayConnectionStatus&, const TrayConnectionStatus&) = default;
};

class TrayConnection {
 public:
  virtual ~TrayConnection() = default;
  // The current status; none while it is still loading or could not be had.
  virtual std::optional<TrayConnectionStatus> status() const = 0;
  // Connects when disconnected, disconnects when connected (guarded against repeated taps).
  virtual tk::Future<void> toggleConnection() = 0;
  // `changed` runs after every change of the status; answers a handle for removeListener.
  virtual int addListener(std::function<void()> changed) = 0;
  virtual void removeListener(int handle) = 0;
};

// The capture modes, by name, in the order the tray lists them.
inline constexpr std::array<std::string_view, 4> kServiceModeNames = {"proxy", "systemProxy", "tun",
                                                                      "tunService"};

class ServiceModeSetting {
 public:
  virtual ~ServiceModeSetting() = default;
  // The name of the current mode (one of kServiceModeNames).
  virtual std::string current() const = 0;
  // Stores the mode of that name; choosing the current mode writes it again.
  virtual tk::Future<void> update(std::string_view name) = 0;
  virtual int addListener(std::function<void()> changed) = 0;
  virtual void removeListener(int handle) = 0;
};

}  // namespace app::features::system_tray
