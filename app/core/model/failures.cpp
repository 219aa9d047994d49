#include "app/core/model/failures.h"

#include <system_error>

#include "app/core/http_client/client_api_errors.h"
#include "app/core/logger/logger.h"
#include "toolkit/http/http_error.h"
#include "toolkit/sql/value.h"

namespace app::core::model {
namespace {

using tk::http::ErrorKind;
using tk::http::HttpError;

std::string text(const Translations& t, const std::string& key) {
  if (auto v = t[key]) {
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
  }
  return key;
}

PresentationPair presentHttp(const HttpError& e, const Translations& t) {
  switch (e.kind()) {
    case ErrorKind::connectionTimeout:
    case ErrorKind::sendTimeout:
    case ErrorKind::receiveTimeout:
      // A deadline says how long it waited; an idle time-out is the plain title.
      if (e.isDeadlineExceeded()) return {text(t, "failure.connection.timeout"), e.what()};
      return {text(t, "failure.connection.timeout"), std::nullopt};
    case ErrorKind::badCertificate:
      return {text(t, "failure.connection.badCertificate"), std::string(e.what())};
    case ErrorKind::badResponse:
      if (http_client::isClientApiRequest(e.request())) {
        if (auto known =
                http_client::localizeClientApiMessage(http_client::clientApiErrorMessage(e), t)) {
          return {*known, std::nullopt};
        }
        if (e.response() && e.response()->status == 401) {
          return {text(t, "client.sessionExpired"), std::nullopt};
        }
      }
      return {text(t, "failure.connection.badResponse"), std::nullopt};
    case ErrorKind::connectionError:
      return {text(t, "failure.connection.connectionError"), std::string(e.what())};
    default:
      return {text(t, "failure.connection.unexpected"), std::string(e.what())};
  }
}

PresentationPair withAction(PresentationPair pair, std::optional<std::string> action) {
  if (!action) return pair;
  std::string message = pair.type;
  if (pair.message) message += "\n" + *pair.message;
  return {*action, message};
}

}  // namespace

std::optional<PresentationPair> damagedDatabasePair(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const tk::sql::DamagedDatabaseError& e) {
    return PresentationPair{
        "The profile database is damaged",
        e.path() + " cannot be read (" + e.reason() +
            "). It has been left as it is. Quit the app, move the file elsewhere or put a backup "
            "in its place, and start the app again; with the file moved away it starts with no "
            "profiles, and they can be added again.",
        true};
  } catch (...) {
    return std::nullopt;
  }
}

const Failure* failureOf(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const FailureError& f) {
    return &f.failure();
  } catch (...) {
    return nullptr;
  }
}

bool isNetworkTrouble(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const HttpError&) {
    return true;
  } catch (const std::system_error& e) {
    return e.code().category() == std::system_category() ||
           e.code().category() == std::generic_category();
  } catch (...) {
    return false;
  }
}

std::string ErrorPresenter::shortText(const PresentationPair& pair) {
  if (!pair.essential || !pair.message) return pair.type;
  return pair.type + "\n" + *pair.message;
}

PresentationPair ErrorPresenter::errorToPair(const Failure& failure) const {
  if (auto* u = dynamic_cast<const UnexpectedFailure*>(&failure); u && u->error()) {
    return errorToPair(u->error());
  }
  return failure.present(t_);
}

PresentationPair ErrorPresenter::errorToPair(const std::exception_ptr& error) const {
  if (auto* f = failureOf(error)) return errorToPair(*f);
  try {
    if (error) std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return presentHttp(e, t_);
  } catch (...) {
  }
  if (auto damaged = damagedDatabasePair(error)) return *damaged;
  // A file-system error names the file or folder in the way and what went wrong with it: the
  // user can only mend it knowing that, so the text goes wherever the title does.
  const bool fileTrouble = [&] {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      return e.code().category() == std::generic_category() ||
             e.code().category() == std::system_category();
    } catch (...) {
    }
    return false;
  }();
  return {text(t_, "failure.unexpected"), logger::describeError(error), fileTrouble};
}

PresentationPair ErrorPresenter::errorToPair(const HttpError& error) const {
  return presentHttp(error, t_);
}

PresentationPair ErrorPresenter::presentError(const std::exception_ptr& error,
                                              std::optional<std::string> action) const {
  return withAction(errorToPair(error), std::move(action));
}

PresentationPair ErrorPresenter::presentError(const Failure& failure,
                                              std::optional<std::string> action) const {
  return withAction(errorToPair(failure), std::move(action));
}

}  // namespace app::core::model
