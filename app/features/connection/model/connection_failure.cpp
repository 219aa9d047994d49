#include "app/features/connection/model/connection_failure.h"

#include <typeinfo>

#include "app/core/localization/translated_text.h"
#include "app/core/logger/logger.h"

namespace app::features::connection {
namespace {

using core::localization::translatedText;
using core::model::PresentationPair;

std::string errorForm(const ConnectionError& error) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const FriendlyConnectionError& e) const { return e.toString(); }
    std::string operator()(const std::exception_ptr& e) const {
      return e ? core::logger::describeError(e) : "null";
    }
  };
  return std::visit(Visitor{}, error);
}

// What the crash reporter and the generic presenters see as the error.
std::exception_ptr asThrown(const ConnectionError& error) {
  if (auto* e = std::get_if<std::exception_ptr>(&error)) return *e;
  if (auto* text = std::get_if<std::string>(&error)) {
    return std::make_exception_ptr(std::runtime_error(*text));
  }
  if (auto* friendly = std::get_if<FriendlyConnectionError>(&error)) {
    return std::make_exception_ptr(std::runtime_error(friendly->message));
  }
  return nullptr;
}

}  // namespace

std::string FriendlyConnectionError::toString() const {
  return "FriendlyConnectionError(code: " + code + ", message: " + message + ")";
}

bool sameFailure(const ConnectionFailurePtr& a, const ConnectionFailurePtr& b) {
  if (!a || !b) return !a && !b;
  return a->equals(*b);
}

UnexpectedConnectionFailure::UnexpectedConnectionFailure(ConnectionError error,
                                                         std::optional<std::string> stackTrace)
    : core::model::UnexpectedFailure(asThrown(error), std::move(stackTrace)),
      error_(std::move(error)) {}

PresentationPair UnexpectedConnectionFailure::present(const core::model::Translations& t) const {
  if (const auto* friendly = friendlyError()) {
    std::string key = "failure.connectivity.unexpected";
    if (friendly->code == kSubscriptionExpired) {
      key = "profile.subscription.expired";
    } else if (friendly->code == kSubscriptionNoTraffic) {
      key = "profile.subscription.noTraffic";
    } else if (friendly->code == kNodeUnavailable || friendly->code == kInternalRouteFailure) {
      key = "failure.connection.connectionError";
    }
    return {translatedText(t, key), friendly->message};
  }
  std::optional<std::string> body;
  if (const auto* text = errorText()) body = *text;
  return {translatedText(t, "failure.connectivity.unexpected"), body};
}

std::string UnexpectedConnectionFailure::toString() const {
  return "ConnectionFailure.unexpected(error: " + errorForm(error_) +
         ", stackTrace: " + stackTrace().value_or("null") + ")";
}

bool UnexpectedConnectionFailure::equals(const ConnectionFailure& other) const {
  const auto* o = dynamic_cast<const UnexpectedConnectionFailure*>(&other);
  return o != nullptr && error_ == o->error_ && stackTrace() == o->stackTrace();
}

std::string MessageConnectionFailure::toString() const {
  return std::string("ConnectionFailure.") + variantName() +
         "(message: " + message_.value_or("null") + ")";
}

bool MessageConnectionFailure::equals(const ConnectionFailure& other) const {
  if (typeid(*this) != typeid(other)) return false;
  return message_ == static_cast<const MessageConnectionFailure&>(other).message_;
}

PresentationPair MissingVpnPermission::present(const core::model::Translations& t) const {
  return {translatedText(t, "failure.connectivity.missingVpnPermission"), message()};
}

PresentationPair MissingNotificationPermission::present(const core::model::Translations& t) const {
  return {translatedText(t, "failure.connectivity.missingNotificationPermission"), message()};
}

PresentationPair InvalidConfigOption::present(const core::model::Translations& t) const {
  return {translatedText(t, "failure.singbox.invalidConfigOptions"), message()};
}

PresentationPair InvalidConfig::present(const core::model::Translations& t) const {
  return {translatedText(t, "failure.singbox.invalidConfig"), message()};
}

PresentationPair EmptyConfig::present(const core::model::Translations& t) const {
  // The long subscription text is the whole notice; the message never shows.
  return {translatedText(t, "client.subscriptionEmpty"), std::nullopt};
}

PresentationPair MissingPrivilege::present(const core::model::Translations& t) const {
  return {translatedText(t, "failure.singbox.missingPrivilege"),
          translatedText(t, "failure.singbox.missingPrivilegeMsg")};
}

namespace connection_failure {

ConnectionFailurePtr unexpected(ConnectionError error, std::optional<std::string> stackTrace) {
  return std::make_shared<UnexpectedConnectionFailure>(std::move(error), std::move(stackTrace));
}
ConnectionFailurePtr missingVpnPermission(std::optional<std::string> message) {
  return std::make_shared<MissingVpnPermission>(std::move(message));
}
ConnectionFailurePtr missingNotificationPermission(std::optional<std::string> message) {
  return std::make_shared<MissingNotificationPermission>(std::move(message));
}
ConnectionFailurePtr missingPrivilege() { return std::make_shared<MissingPrivilege>(); }
ConnectionFailurePtr invalidConfigOption(std::optional<std::string> message) {
  return std::make_shared<InvalidConfigOption>(std::move(message));
}
ConnectionFailurePtr invalidConfig(std::optional<std::string> message) {
  return std::make_shared<InvalidConfig>(std::move(message));
}
ConnectionFailurePtr emptyConfig(std::optional<std::string> message) {
  return std::make_shared<EmptyConfig>(std::move(message));
}

}  // namespace connection_failure
}  // namespace app::features::connection
