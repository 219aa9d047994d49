// The app's user messages, put on the installed message board (message_board.h), which the window
// shows as a toast that goes by itself or as a dialog with an OK button. A toast keeps its kind
// and icon, so a success shows as one. Error messages are also written to the log at error
// level; info and success toasts (an action that worked) only show.
// Haptic feedback has no effect here.
#pragma once

#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/core/notification/alert_type.h"
#include "app/core/model/failures.h"
#include "app/core/preferences/shared_preferences.h"

namespace app::core::notification {

class CustomToast final : public logger::PresLogger {
 public:
  CustomToast(std::string message, AlertType type = AlertType::info,
              std::optional<std::string> icon = std::nullopt)
      : message_(std::move(message)), type_(type), icon_(std::move(icon)) {}
  static CustomToast error(std::string message) { return {std::move(message), AlertType::error}; }
  static CustomToast success(std::string message) {
    return {std::move(message), AlertType::success};
  }
  void show() const;

 private:
  std::string message_;
  AlertType type_;
  std::optional<std::string> icon_;
};

class CustomAlertDialog final : public logger::PresLogger {
 public:
  CustomAlertDialog(std::optional<std::string> title, std::string message)
      : title_(std::move(title)), message_(std::move(message)) {}
  static CustomAlertDialog fromErr(const model::PresentationPair& pair);
  void show() const;

 private:
  std::optional<std::string> title_;
  std::string message_;
};

class InAppNotificationController final : public logger::AppLogger {
 public:
  void showErrorToast(const std::string& message) const;
  void showErrorDialog(const model::PresentationPair& pair) const;
};

class HapticService {
 public:
  // The switch "haptic_feedback", true when unset.
  explicit HapticService(preferences::Store& store);
  bool state() const { return enabled_; }
  // Each asks the platform for feedback when the switch is on; the desktop has none to give.
  void lightImpact() const {}
  void mediumImpact() const {}
  void heavyImpact() const {}

 private:
  bool enabled_;
};

}  // namespace app::core::notification
