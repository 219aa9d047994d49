// Why a connection attempt failed or the connection stopped: a closed set of seven failures with
// value equality. `unexpected` carries the error that caused it (the core's error text, a plain
// `FriendlyConnectionError`, or a thrown exception) and is the only variant the crash reporter
// looks into; the other six are expected and measured. Every failure renders itself as a
// translated (title, body) pair and as a fixed text form for the log. Immutable values.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/core/model/failures.h"

namespace app::features::connection {

// A reason the app can say in plain words. `code` is one of the constants below; `message` is a
// fixed English sentence, never built from run-time data.
struct FriendlyConnectionError {
  std::string code;
  std::string message;
  bool operator==(const FriendlyConnectionError&) const = default;
  // "FriendlyConnectionError(code: <code>, message: <message>)".
  std::string toString() const;
};

inline constexpr char kSubscriptionExpired[] = "subscription_expired";
inline constexpr char kSubscriptionNoTraffic[] = "subscription_no_traffic";
inline constexpr char kNodeUnavailable[] = "node_unavailable";
inline constexpr char kInternalRouteFailure[] = "internal_route_failure";

// What an unexpected failure carries: nothing, a text (the core's error or "<operation>
// timeout"), a friendly error, or a thrown value.
using ConnectionError =
    std::variant<std::monostate, std::string, FriendlyConnectionError, std::exception_ptr>;

class ConnectionFailure : public virtual core::model::Failure {
 public:
  // "ConnectionFailure.<variant>(<fields>)", absent values written "null".
  virtual std::string toString() const = 0;
  // Value equality: same variant and equal fields.
  virtual bool equals(const ConnectionFailure& other) const = 0;
};

using ConnectionFailurePtr = std::shared_ptr<const ConnectionFailure>;

// Both absent, or both present and equal.
bool sameFailure(const ConnectionFailurePtr& a, const ConnectionFailurePtr& b);

class UnexpectedConnectionFailure final : public ConnectionFailure,
                                          public core::model::UnexpectedFailure {
 public:
  explicit UnexpectedConnectionFailure(ConnectionError error = {},
                                       std::optional<std::string> stackTrace = std::nullopt);
  const ConnectionError& connectionError() const { return error_; }
  // The error when it is a text or a friendly error.
  const std::string* errorText() const { return std::get_if<std::string>(&error_); }
  const FriendlyConnectionError* friendlyError() const {
    return std::get_if<FriendlyConnectionError>(&error_);
  }
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override;
  // Texts and friendly errors compare by value, thrown values by identity.
  bool equals(const ConnectionFailure& other) const override;

 private:
  ConnectionError error_;
};

// The variants with an optional message.
class MessageConnectionFailure : public ConnectionFailure,
                                 public core::model::ExpectedMeasuredFailure {
 public:
  explicit MessageConnectionFailure(std::optional<std::string> message)
      : message_(std::move(message)) {}
  const std::optional<std::string>& message() const { return message_; }
  std::string toString() const override;
  bool equals(const ConnectionFailure& other) const override;

 protected:
  virtual const char* variantName() const = 0;

 private:
  std::optional<std::string> message_;
};

class MissingVpnPermission final : public MessageConnectionFailure {
 public:
  using MessageConnectionFailure::MessageConnectionFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;

 private:
  const char* variantName() const override { return "missingVpnPermission"; }
};

class MissingNotificationPermission final : public MessageConnectionFailure {
 public:
  using MessageConnectionFailure::MessageConnectionFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;

 private:
  const char* variantName() const override { return "missingNotificationPermission"; }
};

class InvalidConfigOption final : public MessageConnectionFailure {
 public:
  using MessageConnectionFailure::MessageConnectionFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;

 private:
  const char* variantName() const override { return "invalidConfigOption"; }
};

class InvalidConfig final : public MessageConnectionFailure {
 public:
  using MessageConnectionFailure::MessageConnectionFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;

 private:
  const char* variantName() const override { return "invalidConfig"; }
};

class EmptyConfig final : public MessageConnectionFailure {
 public:
  using MessageConnectionFailure::MessageConnectionFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;

 private:
  const char* variantName() const override { return "emptyConfig"; }
};

class MissingPrivilege final : public ConnectionFailure,
                               public core::model::ExpectedMeasuredFailure {
 public:
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override { return "ConnectionFailure.missingPrivilege()"; }
  bool equals(const ConnectionFailure& other) const override {
    return dynamic_cast<const MissingPrivilege*>(&other) != nullptr;
  }
};

// The constructors of the union.
namespace connection_failure {
ConnectionFailurePtr unexpected(ConnectionError error = {},
                                std::optional<std::string> stackTrace = std::nullopt);
ConnectionFailurePtr missingVpnPermission(std::optional<std::string> message = std::nullopt);
ConnectionFailurePtr missingNotificationPermission(
    std::optional<std::string> message = std::nullopt);
ConnectionFailurePtr missingPrivilege();
ConnectionFailurePtr invalidConfigOption(std::optional<std::string> message = std::nullopt);
ConnectionFailurePtr invalidConfig(std::optional<std::string> message = std::nullopt);
ConnectionFailurePtr emptyConfig(std::optional<std::string> message = std::nullopt);
}  // namespace connection_failure

}  // namespace app::features::connection
