// Errors as values for the core library: an operation returns `Result<T>`, either its value or an
// `Error` carrying a message. Context is added by wrapping ("context: cause"); text only leaves the
// library at the C boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::config {

struct Error {
  std::string message;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// `Status` is the result of an operation that gives nothing but success or an error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "context: cause", the one way errors gain context in the core.
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error{std::string(context) + ": " + cause.message};
}

// The text in double quotes with backslash escapes, as messages show names and values.
inline std::string Quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnwick::config
