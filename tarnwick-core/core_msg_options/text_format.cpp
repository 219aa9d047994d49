#include "tarnwick-core/core_msg_options/text_format.h"

namespace tarnwick::core_msg_options {

void TextFormat::field(std::string_view name) {
  if (!atStart_) out_ += ' ';
  atStart_ = false;
  out_ += name;
  out_ += ':';
}

void TextFormat::text(std::string_view name, std::string_view value) {
  if (value.empty()) return;
  field(name);
  out_ += QuoteText(value);
}

void TextFormat::number(std::string_view name, int64_t value) {
  if (value == 0) return;
  field(name);
  out_ += std::to_string(value);
}

void TextFormat::unsignedNumber(std::string_view name, uint64_t value) {
  if (value == 0) return;
  field(name);
  out_ += std::to_string(value);
}

void TextFormat::boolean(std::string_view name, bool value) {
  if (!value) return;
  field(name);
  out_ += "true";
}

void TextFormat::enumValue(std::string_view name, int32_t number, std::string_view valueName) {
  if (number == 0) return;
  field(name);
  out_ += valueName;
}

void TextFormat::beginMessage(std::string_view name) {
  field(name);
  out_ += '{';
  atStart_ = true;
}

void TextFormat::endMessage() {
  out_ += '}';
  atStart_ = false;
}

}  // namespace tarnwick::core_msg_options
