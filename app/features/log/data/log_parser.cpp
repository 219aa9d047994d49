#include "app/features/log/data/log_parser.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace app::features::log {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the digits text[from, from + count), or -1 when one is no digit.
int number(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!isDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD HH:MM:SS" (or with "T") as a local time; none for any other text or an
// impossible date or time.
std::optional<LocalTime> parseDateTime(std::string_view t) {
  using namespace std::chrono;
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  int y = number(t, 0, 4), mo = number(t, 5, 2), d = number(t, 8, 2);
  int h = number(t, 11, 2), mi = number(t, 14, 2), s = number(t, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return LocalTime(local_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s));
}

// The byte offsets at which the code points of `text` start, plus its size at the end.
std::vector<std::size_t> codePointStarts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

}  // namespace

std::string LogParser::stripAnsi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != kEsc) {
      out += line[i++];
      continue;
    }
    ++i;
    if (i >= line.size()) break;
    char kind = line[i++];
    if (kind == '[') {
      // CSI: parameter and intermediate bytes, then one final byte in @ to ~.
      while (i < line.size() && (line[i] < 0x40 || line[i] > 0x7e)) ++i;
      if (i < line.size()) ++i;
    } else if (kind == ']') {
      // OSC: up to BEL or the string terminator ESC backslash.
      while (i < line.size() && line[i] != kBel &&
             !(line[i] == kEsc && i + 1 < line.size() && line[i + 1] == '\\')) {
        ++i;
      }
      if (i < line.size()) i += line[i] == kBel ? 1 : 2;
    } else if (kind >= 0x20 && kind <= 0x2f) {
      // nF sequences: intermediate bytes, then one final byte.
      while (i < line.size() && line[i] >= 0x20 && line[i] <= 0x2f) ++i;
      if (i < line.size()) ++i;
    }
    // Any other ESC sequence is the ESC and its one following byte.
  }
  return out;
}

LogEntity LogParser::parseSingbox(std::string_view line) {
  std::string stripped = stripAnsi(line);
  std::string_view text = stripped;
  LogEntity entity;
  auto starts = codePointStarts(text);
  // At least 26 characters: the offset column, a space, the 19 time columns and a space.
  if (starts.size() - 1 >= 26) {
    std::size_t from = starts[6], to = starts[25];
    if (auto time = parseDateTime(text.substr(from, to - from))) {
      entity.time = time;
      text = text.substr(starts[26]);
    }
  }
  for (const auto& member : core::model::EnumTable<LogLevel>::members) {
    std::string name = upperName(member.value);
    if (text.starts_with(name)) {
      entity.level = member.value;
      text.remove_prefix(name.size());
      break;
    }
  }
  entity.message = std::string(base::trim(text));
  return entity;
}

}  // namespace app::features::log
