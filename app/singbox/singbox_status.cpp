#include "app/singbox/singbox_status.h"

#include <functional>

namespace app::singbox {
namespace {

std::string_view kindName(SingboxStatus::Kind kind) {
  switch (kind) {
    case SingboxStatus::Kind::starting:
      return "starting";
    case SingboxStatus::Kind::started:
      return "started";
    case SingboxStatus::Kind::stopping:
      return "stopping";
    case SingboxStatus::Kind::stopped:
      break;
  }
  return "stopped";
}

}  // namespace

std::string_view alertName(SingboxAlert alert) {
  switch (alert) {
    case SingboxAlert::requestVPNPermission:
      return "requestVPNPermission";
    case SingboxAlert::requestNotificationPermission:
      return "requestNotificationPermission";
    case SingboxAlert::emptyConfiguration:
      return "emptyConfiguration";
    case SingboxAlert::startCommandServer:
      return "startCommandServer";
    case SingboxAlert::createService:
      return "createService";
    case SingboxAlert::startService:
      break;
  }
  return "startService";
}

std::string toString(SingboxAlert alert) { return "SingboxAlert." + std::string(alertName(alert)); }

std::string SingboxStatus::toString() const {
  std::string out = "SingboxStatus." + std::string(kindName(kind_)) + "(";
  if (kind_ == Kind::stopped) {
    out += "alert: " + (alert_ ? singbox::toString(*alert_) : std::string("null"));
    out += ", message: " + message_.value_or("null");
  }
  return out + ")";
}

std::size_t SingboxStatus::hash() const {
  std::size_t h = std::hash<int>()(static_cast<int>(kind_));
  h = h * 31 + (alert_ ? std::hash<int>()(static_cast<int>(*alert_)) + 1 : 0);
  h = h * 31 + (message_ ? std::hash<std::string>()(*message_) + 1 : 0);
  return h;
}

}  // namespace app::singbox
