// The state of the connection as the screens and the tray show it: disconnected (optionally with
// the failure that ended the last attempt), connecting, connected or disconnecting. An immutable
// value with equality and a hash consistent with it; `format` is the form the connection layer
// logs, `present` the label of the connection button and the tray.
#pragma once

#include <cstddef>
#include <string>

#include "app/features/connection/model/connection_failure.h"

namespace app::features::connection {

class ConnectionStatus {
 public:
  enum class Kind { disconnected, connecting, connected, disconnecting };

  static ConnectionStatus disconnected(ConnectionFailurePtr failure = nullptr) {
    return ConnectionStatus(Kind::disconnected, std::move(failure));
  }
  static ConnectionStatus connecting() { return ConnectionStatus(Kind::connecting, nullptr); }
  static ConnectionStatus connected() { return ConnectionStatus(Kind::connected, nullptr); }
  static ConnectionStatus disconnecting() { return ConnectionStatus(Kind::disconnecting, nullptr); }

  Kind kind() const { return kind_; }
  // Only a disconnected status carries one.
  const ConnectionFailurePtr& connectionFailure() const { return failure_; }

  bool operator==(const ConnectionStatus& o) const {
    return kind_ == o.kind_ && sameFailure(failure_, o.failure_);
  }
  std::size_t hash() const;

  // "ConnectionStatus.disconnected(connectionFailure: <failure or null>)",
  // "ConnectionStatus.connecting()", ...
  std::string toString() const;
  // "DISCONNECTED", "CONNECTION FAILURE: <failure>", "CONNECTING", "CONNECTED", "DISCONNECTING".
  std::string format() const;
  // The button's label in the active locale ("Tap To Connect", "Connecting", ...).
  std::string present(const core::model::Translations& t) const;

 private:
  ConnectionStatus(Kind kind, ConnectionFailurePtr failure)
      : kind_(kind), failure_(std::move(failure)) {}

  Kind kind_;
  ConnectionFailurePtr failure_;
};

}  // namespace app::features::connection

template <>
struct std::hash<app::features::connection::ConnectionStatus> {
  std::size_t operator()(const app::features::connection::ConnectionStatus& s) const {
    return s.hash();
  }
};
