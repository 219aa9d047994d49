// The app's failure values. Data layers answer a failure or a value, never an exception; every
// failure renders itself as a translated (title, message) pair, and `errorToPair` renders any
// error at all. `ExpectedFailure` and `ExpectedMeasuredFailure` are marks the crash reporter
// reads: the first is never reported, the second only recorded as a breadcrumb.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "toolkit/async/future.h"

namespace tk::http {
class HttpError;
}

namespace app::core::model {

using localization::Translations;

struct PresentationPair {
  std::string type;  // the title, never empty
  std::optional<std::string> message;
  // The message says what the user must do to go on (it names a file to move): it is shown
  // even where only the title would fit.
  bool essential = false;
  bool operator==(const PresentationPair&) const = default;
};

class Failure {
 public:
  virtual ~Failure() = default;
  virtual PresentationPair present(const Translations& t) const = 0;
  // The text form for the log; "failure" unless the failure has one of its own.
  virtual std::string toString() const { return "failure"; }
};

// The "unexpected" variant of a feature's failure union: carries the error that caused it.
class UnexpectedFailure : public virtual Failure {
 public:
  explicit UnexpectedFailure(std::exception_ptr error = nullptr,
                             std::optional<std::string> stackTrace = std::nullopt)
      : error_(std::move(error)), stackTrace_(std::move(stackTrace)) {}
  const std::exception_ptr& error() const { return error_; }
  const std::optional<std::string>& stackTrace() const { return stackTrace_; }

 private:
  std::exception_ptr error_;
  std::optional<std::string> stackTrace_;
};

class ExpectedFailure {
 public:
  virtual ~ExpectedFailure() = default;
};
class ExpectedMeasuredFailure {
 public:
  virtual ~ExpectedMeasuredFailure() = default;
};

// A failure thrown as an exception (so it can travel through futures and exception_ptr).
class FailureError : public std::exception {
 public:
  explicit FailureError(std::shared_ptr<const Failure> failure) : failure_(std::move(failure)) {}
  const Failure& failure() const { return *failure_; }
  const std::shared_ptr<const Failure>& shared() const { return failure_; }
  const char* what() const noexcept override { return "failure"; }

 private:
  std::shared_ptr<const Failure> failure_;
};

// The failure carried by `error` when it is a FailureError, else null.
const Failure* failureOf(const std::exception_ptr& error);
// Whether `error` is trouble of the network (an HTTP client error) or of the platform's sockets (a
// system error of the system or generic category) rather than a fault of the program.
bool isNetworkTrouble(const std::exception_ptr& error);

using FailurePtr = std::shared_ptr<const Failure>;
template <class T>
using Either = std::expected<T, FailurePtr>;
using ErrorMapper = std::function<FailurePtr(std::exception_ptr, std::optional<std::string>)>;

// A deferred operation: nothing runs until it is called.
template <class T>
using Task = std::function<tk::Future<Either<T>>()>;

// A task that runs `body` and answers its result; a throw (or a failed future) becomes the
// failure that `mapper` makes of the error.
template <class T>
Task<T> exceptionHandler(std::function<tk::Future<Either<T>>()> body, ErrorMapper mapper) {
  return [body = std::move(body), mapper = std::move(mapper)]() -> tk::Future<Either<T>> {
    tk::Future<Either<T>> started;
    try {
      started = body();
    } catch (...) {
      return tk::makeValueFuture(Either<T>(std::unexpected(mapper(std::current_exception(), {}))));
    }
    return started.catchError([mapper](std::exception_ptr e) {
      return Either<T>(std::unexpected(mapper(e, std::nullopt)));
    });
  };
}

// The pair for a database file SQLite found damaged: it names the file and what the user can do.
// Nothing for any other error.
std::optional<PresentationPair> damagedDatabasePair(const std::exception_ptr& error);

// Renders any error or failure.
class ErrorPresenter {
 public:
  explicit ErrorPresenter(const Translations& t) : t_(t) {}
  PresentationPair errorToPair(const Failure& failure) const;
  PresentationPair errorToPair(const std::exception_ptr& error) const;
  PresentationPair errorToPair(const tk::http::HttpError& error) const;
  // The one text a placeholder or a toast has room for: the title, with an essential message
  // below it.
  static std::string shortText(const PresentationPair& pair);
  std::string presentShortError(const std::exception_ptr& error) const {
    return shortText(errorToPair(error));
  }
  std::string presentShortError(const Failure& failure) const {
    return shortText(errorToPair(failure));
  }
  PresentationPair presentError(const std::exception_ptr& error,
                                std::optional<std::string> action = std::nullopt) const;
  PresentationPair presentError(const Failure& failure,
                                std::optional<std::string> action = std::nullopt) const;

 private:
  const Translations& t_;
};

}  // namespace app::core::model
