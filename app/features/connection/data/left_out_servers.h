// The servers of the active profile that the engine could not run, read from its log: while
// starting, it names each with a warning ("outbound \"tag\" left out: reason", "endpoint ..."),
// then says "engine started"; "closed" ends an instance. Pure functions.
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

}  // namespace app::features::connection
