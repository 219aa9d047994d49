// The servers of the active profile that the engine could not run, read from its log: while
// starting, it names each with a warning ("outbound \"tag\" left out: reason", "endpoint ..."),
// then says "engine started"; "closed" ends an instance. Also the notice of a profile's API the
// core moved. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace app::features::connection {

struct LeftOutServers {
  std::size_t count = 0;
  std::string firstReason;  // "tag: reason" of the first server left out
  bool operator==(const LeftOutServers&) const = default;
};

// The servers the running instance left out, from the log's tail `lines` (oldest first): the
// warnings after the last "closed" line, once an "engine started" line follows them. None while
// no instance runs by the log, while the newest start has not finished, or when it left none out.
std::optional<LeftOutServers> leftOutServersOfRunningInstance(
    const std::vector<std::string>& lines);

// The core's notice that it moved the newest instance's API to loopback ("the profile's API at
// ... is served at ..."), which the engine writes among that instance's first warnings; none
// when the newest instance (the lines after the last "closed") has none.
std::optional<std::string> profileApiNoticeOfNewestInstance(const std::vector<std::string>& lines);

}  // namespace app::features::connection
