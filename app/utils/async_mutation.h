// The state of one operation the user started (saving, deleting, updating): idle, in progress,
// succeeded, or failed with its error and stack trace.
#pragma once

#include <string>

namespace app::utils {

class AsyncMutation {
 public:
  enum class Kind { idle, inProgress, success, fail };

  static AsyncMutation idle() { return AsyncMutation(Kind::idle); }
  static AsyncMutation inProgress() { return AsyncMutation(Kind::inProgress); }
  static AsyncMutation success() { return AsyncMutation(Kind::success); }
  static AsyncMutation fail(std::string error, std::string stackTrace) {
    AsyncMutation m(Kind::fail);
    m.error_ = std::move(error);
    m.stackTrace_ = std::move(stackTrace);
    return m;
  }

  Kind kind() const { return kind_; }
  // The error and stack trace of `fail`; empty for the other kinds.
  const std::string& error() const { return error_; }
  const std::string& stackTrace() const { return stackTrace_; }

  // Kinds compare; `fail` values also by error and stack trace.
  bool operator==(const AsyncMutation&) const = default;

  // "AsyncMutation.idle()", ..., "AsyncMutation.fail(error: <e>, stackTrace: <s>)".
  std::string toString() const {
    switch (kind_) {
      case Kind::idle:
        return "AsyncMutation.idle()";
      case Kind::inProgress:
        return "AsyncMutation.inProgress()";
      case Kind::success:
        return "AsyncMutation.success()";
      case Kind::fail:
        return "AsyncMutation.fail(error: " + error_ + ", stackTrace: " + stackTrace_ + ")";
    }
    return {};
  }

 private:
  explicit AsyncMutation(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string error_;
  std::string stackTrace_;
};

}  // namespace app::utils
