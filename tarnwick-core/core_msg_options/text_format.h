// Writing records in the protocol-buffer text format on one line: each set field as its name, a
// colon and its value, separated by single spaces; texts quoted with backslash escapes; nested
// records as their name, a colon and their fields in braces. The caller decides which fields are
// set and writes them in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/quote.h"

namespace tarnwick::core_msg_options {

class TextFormat {
 public:
  // Each writes its field only when the value is set (not empty, not zero, not false).
  void text(std::string_view name, std::string_view value);
  void number(std::string_view name, int64_t value);
  void unsignedNumber(std::string_view name, uint64_t value);
  void boolean(std::string_view name, bool value);
  // An enum value by its name (already looked up); `number` 0 counts as unset.
  void enumValue(std::string_view name, int32_t number, std::string_view valueName);
  // A present nested record: "name:{" ... "}", written even when it has no set field.
  void beginMessage(std::string_view name);
  void endMessage();

  const std::string& str() const { return out_; }

 private:
  void field(std::string_view name);
  std::string out_;
  bool atStart_ = true;  // no separator before the first field of a record
};

// A text in double quotes: '"', '\\', newline, carriage return and tab escaped by backslash,
// other control bytes and bytes that are not UTF-8 as \xHH, UTF-8 passed through.
inline std::string QuoteText(std::string_view text) {
  return hcommon::Quote(text, hcommon::HighBytes::EscapeInvalidUtf8);
}

}  // namespace tarnwick::core_msg_options
