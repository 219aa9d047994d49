// Durations of the document are texts of decimal numbers with units, summed: "15s", "1h30m",
// "100ms", "1.5h", "-2m", "1d12h". Units: ns, us (or µs), ms, s, m, h, d (24 hours). They are
// written back in the shortest exact form in hours and below, largest unit first ("1h30m",
// "1m30s500ms", "36h" for "1d12h"), which every reader of the format takes.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace engine::option {

using Duration = std::chrono::nanoseconds;

// Fails with a short reason ("invalid duration \"1x\"") when `text` is not a duration.
std::expected<Duration, std::string> parseDuration(std::string_view text);
std::string formatDuration(Duration d);

}  // namespace engine::option
