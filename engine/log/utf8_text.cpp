/*
 * Copies text one sequence at a time, asking base::utf8SequenceLength at each position how many
 * bytes belong together.
 */
#include "engine/log/utf8_text.h"

#include <cstddef>

#include "base/utf8.h"

namespace engine::log {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = base::utf8SequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      // Skip a single byte only, so a valid character right behind it is kept.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace engine::log
