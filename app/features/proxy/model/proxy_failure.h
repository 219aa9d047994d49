// The failures of the proxy operations, each presented with a translated title and no message.
// `unexpected` carries the error (a thrown one, or the bridge's failure text); the others carry
// nothing, or the error of an address look-up.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "app/core/model/failures.h"

namespace app::features::proxy {

class ProxyFailure : public virtual core::model::Failure {
 public:
  enum class Kind { unexpected, serviceNotRunning, unknownIp, unableToRetrieveIp };
  virtual Kind kind() const = 0;
  // "ProxyFailure.serviceNotRunning()", "ProxyFailure.unexpected(error: .., stackTrace: ..)".
  virtual std::string toString() const = 0;
};

class ProxyUnexpectedFailure final : public ProxyFailure, public core::model::UnexpectedFailure {
 public:
  using UnexpectedFailure::UnexpectedFailure;
  Kind kind() const override { return Kind::unexpected; }
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override;
};

class ProxyServiceNotRunning final : public ProxyFailure, public core::model::ExpectedFailure {
 public:
  Kind kind() const override { return Kind::serviceNotRunning; }
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override { return "ProxyFailure.serviceNotRunning()"; }
};

class UnknownIp final : public ProxyFailure, public core::model::ExpectedFailure {
 public:
  Kind kind() const override { return Kind::unknownIp; }
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override { return "ProxyFailure.unknownIp()"; }
};

class ProxyUnableToRetrieveIp final : public ProxyFailure,
                                      public core::model::ExpectedMeasuredFailure {
 public:
  explicit ProxyUnableToRetrieveIp(std::exception_ptr error,
                                   std::optional<std::string> stackTrace = std::nullopt)
      : error_(std::move(error)), stackTrace_(std::move(stackTrace)) {}
  Kind kind() const override { return Kind::unableToRetrieveIp; }
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override;
  const std::exception_ptr& error() const { return error_; }

 private:
  std::exception_ptr error_;
  std::optional<std::string> stackTrace_;
};

}  // namespace app::features::proxy
