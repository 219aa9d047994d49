#include "app/features/connection/data/left_out_servers.h"

#include <array>
#include <string_view>

namespace app::features::connection {
namespace {

// The text after the level name of an engine log line, or none when the line has not that level.
// The level opens the line, or follows the time stamp "-0700 2026-12-16 08:28:08 ".
std::optional<std::string_view> messageAt(std::string_view line, std::string_view level) {
  constexpr std::array<std::size_t, 2> kLevelAt = {0, 26};
  for (std::size_t at : kLevelAt) {
    if (line.size() < at) continue;
    std::string_view rest = line.substr(at);
    if (rest.starts_with(level) && rest.substr(level.size()).starts_with(" ")) {
      return rest.substr(level.size() + 1);
    }
  }
  return std::nullopt;
}

// "tag: reason" of a warning 'outbound "tag" left out: reason' (or of an endpoint), else none.
std::optional<std::string> leftOutReason(std::string_view line) {
  auto message = messageAt(line, "WARN");
  if (!message) return std::nullopt;
  for (std::string_view noun : {"outbound \"", "endpoint \""}) {
    if (!message->starts_with(noun)) continue;
    std::string_view rest = message->substr(noun.size());
    constexpr std::string_view kMarker = "\" left out: ";
    const auto end = rest.find(kMarker);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end)) + ": " + std::string(rest.substr(end + kMarker.size()));
  }
  return std::nullopt;
}

bool isInfo(std::string_view line, std::string_view text) {
  auto message = messageAt(line, "INFO");
  return message && *message == text;
}

// The index of the newest instance's first line: the one after the last "closed".
std::size_t newestInstanceStart(const std::vector<std::string>& lines) {
  for (std::size_t i = lines.size(); i > 0; --i) {
    if (isInfo(lines[i - 1], "closed")) return i;
  }
  return 0;
}

}  // namespace

std::optional<LeftOutServers> leftOutServersOfRunningInstance(
    const std::vector<std::string>& lines) {
  const std::size_t from = newestInstanceStart(lines);
  LeftOutServers out;
  bool started = false;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (isInfo(lines[i], "engine started")) {
      started = true;
    } else if (auto reason = leftOutReason(lines[i]); reason && !started) {
      if (out.count++ == 0) out.firstReason = std::move(*reason);
    }
  }
  if (!started || out.count == 0) return std::nullopt;
  return out;
}

std::optional<std::string> profileApiNoticeOfNewestInstance(const std::vector<std::string>& lines) {
  for (std::size_t i = newestInstanceStart(lines); i < lines.size(); ++i) {
    auto message = messageAt(lines[i], "WARN");
    if (message && message->starts_with("the profile's API at ")) return std::string(*message);
  }
  return std::nullopt;
}

}  // namespace app::features::connection
