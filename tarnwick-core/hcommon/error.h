// The core's error value and result type. An error carries only its message; wrapping an error
// adds context in front ("context: cause"). Text reaches callers only at the C boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnwick::hcommon {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries no value: success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "context: cause", the form of every wrapped error.
inline Error wrap(const std::string& context, const Error& cause) {
  return Error{context + ": " + cause.message};
}

}  // namespace tarnwick::hcommon
