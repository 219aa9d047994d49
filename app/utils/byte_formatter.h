// Texts for amounts of data and points in time, always in the English (United States) form
// whatever the app's language: at most two decimals, no trailing zeros, no grouping, a point as
// the decimal separator, the unit right after the number.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace app::utils {

// The amount in the largest binary unit (B, KiB, MiB, ... YiB) in which it is at least 1; in B
// below 1 KiB (0 gives "0B", 1536 gives "1.5KiB").
std::string size(std::int64_t bytes);
// The amount always in GiB (536870912 gives "0.5GiB").
std::string sizeGB(std::int64_t bytes);
// "<used in GiB> / <total in GiB>".
std::string sizeOf(std::int64_t bytes, std::int64_t total);
// Bytes per second, like `size` followed by "/s" (2048 gives "2KiB/s").
std::string speed(std::int64_t bytesPerSecond);

// The local date and time as "Jan 5, 2025 14:03".
std::string formatDateTime(std::chrono::system_clock::time_point time);
// The same for a broken-down time that is already local.
std::string formatDateTime(const std::tm& local);

}  // namespace app::utils
