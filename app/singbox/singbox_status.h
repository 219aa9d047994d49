// The engine's status as the bridge reports it: starting, started, stopping, or stopped with an
// optional alert (why it stopped) and message. Built only by the bridge's status watcher; an
// immutable value with value equality.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app::singbox {

enum class SingboxAlert {
  requestVPNPermission,
  requestNotificationPermission,
  emptyConfiguration,
  startCommandServer,
  createService,
  startService,
};

std::string_view alertName(SingboxAlert alert);
// "SingboxAlert.emptyConfiguration".
std::string toString(SingboxAlert alert);

class SingboxStatus {
 public:
  enum class Kind { starting, started, stopping, stopped };

  static SingboxStatus starting() { return SingboxStatus(Kind::starting); }
  static SingboxStatus started() { return SingboxStatus(Kind::started); }
  static SingboxStatus stopping() { return SingboxStatus(Kind::stopping); }
  static SingboxStatus stopped(std::optional<SingboxAlert> alert = std::nullopt,
                               std::optional<std::string> message = std::nullopt) {
    SingboxStatus s(Kind::stopped);
    s.alert_ = alert;
    s.message_ = std::move(message);
    return s;
  }

  Kind kind() const { return kind_; }
  bool isStopped() const { return kind_ == Kind::stopped; }
  // Only a stopped status carries an alert or a message.
  const std::optional<SingboxAlert>& alert() const { return alert_; }
  const std::optional<std::string>& message() const { return message_; }

  bool operator==(const SingboxStatus&) const = default;

  // "SingboxStatus.started()", "SingboxStatus.stopped(alert: null, message: null)".
  std::string toString() const;
  std::size_t hash() const;

 private:
  explicit SingboxStatus(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<SingboxAlert> alert_;
  std::optional<std::string> message_;
};

}  // namespace app::singbox

template <>
struct std::hash<app::singbox::SingboxStatus> {
  std::size_t operator()(const app::singbox::SingboxStatus& s) const { return s.hash(); }
};
