#include "app/features/connection/model/connection_status.h"

#include <functional>

#include "app/core/localization/translated_text.h"

namespace app::features::connection {

std::size_t ConnectionStatus::hash() const {
  std::size_t h = std::hash<int>()(static_cast<int>(kind_));
  // Equal failures have equal text forms; unequal ones may share a hash.
  if (failure_)
    h ^= std::hash<std::string>()(failure_->toString()) + 0x9e3779b97f4a7c15ULL + (h << 6);
  return h;
}

std::string ConnectionStatus::toString() const {
  switch (kind_) {
    case Kind::disconnected:
      return "ConnectionStatus.disconnected(connectionFailure: " +
             (failure_ ? failure_->toString() : std::string("null")) + ")";
    case Kind::connecting:
      return "ConnectionStatus.connecting()";
    case Kind::connected:
      return "ConnectionStatus.connected()";
    case Kind::disconnecting:
      return "ConnectionStatus.disconnecting()";
  }
  return {};
}

std::string ConnectionStatus::format() const {
  switch (kind_) {
    case Kind::disconnected:
      return failure_ ? "CONNECTION FAILURE: " + failure_->toString() : "DISCONNECTED";
    case Kind::connecting:
      return "CONNECTING";
    case Kind::connected:
      return "CONNECTED";
    case Kind::disconnecting:
      return "DISCONNECTING";
  }
  return {};
}

std::string ConnectionStatus::present(const core::model::Translations& t) const {
  const char* key = "connection.tapToConnect";
  switch (kind_) {
    case Kind::disconnected:
      break;
    case Kind::connecting:
      key = "connection.connecting";
      break;
    case Kind::connected:
      key = "connection.connected";
      break;
    case Kind::disconnecting:
      key = "connection.disconnecting";
      break;
  }
  return core::localization::translatedText(t, key);
}

}  // namespace app::features::connection
