// Durations of the document are texts of decimal numbers with units, summed: "15s", "1h30m",
// "100ms", "1.5h", "-2m". Units: ns, us (or µs), ms, s, m, h. They are written back in the
// shortest exact form, largest unit first ("1h30m", "1m30s500ms").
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
