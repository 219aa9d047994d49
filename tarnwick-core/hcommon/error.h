// Errors as values for the core library: an operation returns `Result<T>`, either its value or an
// `Error` carrying a message. Context is added by wrapping ("context: cause"); text leaves the
// library only at the C boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::hcommon {

struct Error {
  std::string message;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries no value: success or an error.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "context: cause", the form of every wrapped error.
inline Error wrap(std::string_view context, const Error& cause) {
  return Error{std::string(context) + ": " + cause.message};
}

}  // namespace tarnwick::hcommon
