// Reading one line of the core log. A line reads: a 5-character UTC offset and a space (columns
// 0 to 5), the local date and time "YYYY-MM-DD HH:MM:SS" (columns 6 to 24), a space, the level in
// capitals and the message. Terminal colour codes are removed first; a line whose time columns
// hold no date and time keeps all its text, and a text that starts with no level name has no
// level.
#pragma once

#include <string>
#include <string_view>

#include "app/features/log/model/log_entity.h"

namespace app::features::log {

class LogParser {
 public:
  static LogEntity parseSingbox(std::string_view line);
  // `line` without ANSI escape sequences (CSI and other ESC sequences, OSC ended by BEL or ST).
  static std::string stripAnsi(std::string_view line);
};

}  // namespace app::features::log
