#include "app/features/log/model/log_entity.h"

#include <cctype>
#include <cstdio>

namespace app::features::log {

std::string upperName(LogLevel level) {
  std::string name(core::model::EnumTable<LogLevel>::members[static_cast<int>(level)].name);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string formatLocalTime(LocalTime time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss clock{time - day};
  char text[96];  // room for the widest value of every field, so nothing is ever cut
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
      static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
  return text;
}

std::string LogEntity::toString() const {
  std::string levelText =
      level ? std::string(core::model::EnumTable<LogLevel>::members[static_cast<int>(*level)].name)
            : "null";
  return "LogEntity(level: " + levelText + ", time: " + (time ? formatLocalTime(*time) : "null") +
         ", message: " + message + ")";
}

}  // namespace app::features::log
