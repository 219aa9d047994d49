#include "app/features/proxy/model/proxy_failure.h"

#include "app/core/logger/logger.h"

namespace app::features::proxy {

namespace {

std::string text(const core::model::Translations& t, const std::string& key) {
  if (auto v = t[key]) {
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
  }
  return key;
}

std::string describe(const std::exception_ptr& error, const std::optional<std::string>& stack) {
  return "(error: " + (error ? core::logger::describeError(error) : std::string("null")) +
         ", stackTrace: " + stack.value_or("null") + ")";
}

}  // namespace

core::model::PresentationPair ProxyUnexpectedFailure::present(
    const core::model::Translations& t) const {
  return {text(t, "failure.unexpected"), std::nullopt};
}
std::string ProxyUnexpectedFailure::toString() const {
  return "ProxyFailure.unexpected" + describe(error(), stackTrace());
}

core::model::PresentationPair ProxyServiceNotRunning::present(
    const core::model::Translations& t) const {
  return {text(t, "failure.singbox.serviceNotRunning"), std::nullopt};
}

core::model::PresentationPair UnknownIp::present(const core::model::Translations& t) const {
  return {text(t, "general.unknown"), std::nullopt};
}

core::model::PresentationPair ProxyUnableToRetrieveIp::present(
    const core::model::Translations& t) const {
  return {text(t, "failure.unexpected"), std::nullopt};
}
std::string ProxyUnableToRetrieveIp::toString() const {
  return "ProxyFailure.unableToRetrieveIp" + describe(error_, stackTrace_);
}

}  // namespace app::features::proxy
