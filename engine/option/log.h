// The "log" section.
#pragma once

#include <string>

namespace engine::option {

struct LogOptions {
  bool disabled = false;
  std::string level;   // "trace", "debug", "info", "warn", "error", "fatal", "panic"
  std::string output;  // file path; empty = standard error
  bool timestamp = false;
  bool operator==(const LogOptions&) const = default;
};

template <class V>
void describe(V& v, LogOptions& o) {
  v("disabled", o.disabled);
  v("level", o.level);
  v("output", o.output);
  v("timestamp", o.timestamp);
}

}  // namespace engine::option
