#include "app/utils/byte_formatter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace app::utils {

namespace {

constexpr std::array<std::string_view, 9> kUnits = {"B",   "KiB", "MiB", "GiB", "TiB",
                                                    "PiB", "EiB", "ZiB", "YiB"};

// At most two decimals, half away from zero, trailing zeros and a bare point removed.
std::string number(double value) {
  double rounded = std::round(value * 100.0) / 100.0;
  if (rounded == 0) rounded = 0;  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", rounded);
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::string size(std::int64_t bytes) {
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && std::fabs(value) >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  return number(value) + std::string(kUnits[unit]);
}

std::string sizeGB(std::int64_t bytes) {
  return number(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0)) + "GiB";
}

std::string sizeOf(std::int64_t bytes, std::int64_t total) {
  return sizeGB(bytes) + " / " + sizeGB(total);
}

std::string speed(std::int64_t bytesPerSecond) { return size(bytesPerSecond) + "/s"; }

std::string formatDateTime(const std::tm& local) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %d, %d %02d:%02d",
                std::string(kMonths[static_cast<std::size_t>(local.tm_mon) % 12]).c_str(),
                local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min);
  return buf;
}

std::string formatDateTime(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  return formatDateTime(local);
}

}  // namespace app::utils
