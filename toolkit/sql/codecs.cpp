#include "toolkit/sql/codecs.h"

#include <ctime>
#include <regex>

namespace tk::sql {
namespace {

using namespace std::chrono;

std::string two(long v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// "YYYY-MM-DDTHH:MM:SS.fff" (or six fraction digits) for a time on the given clock face.
std::string formatFace(sys_time<microseconds> face) {
  auto day = floor<days>(face);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{face - day};
  char year[16];
  std::snprintf(year, sizeof year, "%04d", static_cast<int>(ymd.year()));
  std::string out = std::string(year) + "-" + two(static_cast<unsigned>(ymd.month())) + "-" +
                    two(static_cast<unsigned>(ymd.day())) + "T" + two(tod.hours().count()) + ":" +
                    two(tod.minutes().count()) + ":" + two(tod.seconds().count()) + ".";
  auto micros = tod.subseconds().count();
  char frac[24];
  if (micros % 1000 == 0) {
    std::snprintf(frac, sizeof frac, "%03ld", static_cast<long>(micros / 1000));
  } else {
    std::snprintf(frac, sizeof frac, "%06ld", static_cast<long>(micros));
  }
  return out + frac;
}

}  // namespace

seconds systemLocalOffset(sys_seconds at) {
  std::time_t t = system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  return seconds(local.tm_gmtoff);
}

std::string formatDateTime(const DateTime& t, const OffsetOf& offsetOf) {
  if (t.utc) return formatFace(t.instant) + "Z";
  seconds offset = offsetOf(floor<seconds>(t.instant));
  if (offset.count() % 60 != 0) {
    throw std::invalid_argument("local time offset is not a whole number of minutes");
  }
  long minutesTotal = static_cast<long>(offset.count() / 60);
  const char sign = minutesTotal < 0 ? '-' : '+';
  if (minutesTotal < 0) minutesTotal = -minutesTotal;
  return formatFace(t.instant + offset) + " " + sign + two(minutesTotal / 60) + ":" +
         two(minutesTotal % 60);
}

DateTime parseDateTime(std::string_view text) {
  // date [T|blank time [zone]]; a numeric zone is only recognised after a time of day.
  static const std::regex kPattern(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)"
      R"((?: ?([Zz])| ?([+-])(\d{2})(?::?(\d{2}))?)?)?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, kPattern)) {
    throw DecodeError("not an ISO-8601 date-time: '" + std::string(text) + "'");
  }
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  year_month_day ymd{year(num(1)), month(static_cast<unsigned>(num(2))),
                     day(static_cast<unsigned>(num(3)))};
  if (!ymd.ok() || num(4) > 23 || num(5) > 59 || num(6) > 59) {
    throw DecodeError("date-time out of range: '" + std::string(text) + "'");
  }
  std::string frac = m[7].matched ? m[7].str() : "";
  frac = frac.substr(0, 6);
  frac.append(6 - frac.size(), '0');
  sys_time<microseconds> face = sys_days(ymd) + hours(num(4)) + minutes(num(5)) + seconds(num(6)) +
                                microseconds(std::stol(frac));
  DateTime out;
  if (m[9].matched) {
    auto offset = hours(num(10)) + minutes(num(11));
    if (num(11) > 59) throw DecodeError("bad offset in '" + std::string(text) + "'");
    out.instant = m[9].str() == "-" ? face + offset : face - offset;
    out.utc = false;
  } else {
    out.instant = face;
    out.utc = true;
  }
  return out;
}

}  // namespace tk::sql
