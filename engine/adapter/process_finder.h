// Who owns the local end of a connection: the program and user behind a client socket on this
// machine, for rules that route by program or user. The router asks at most once per connection,
// and only when a rule it reaches needs the answer; a finder may block (it reads kernel tables),
// so the router calls it away from the connection's executor. Implementations are thread-safe.
#pragma once

#include <optional>

#include "engine/adapter/metadata.h"
#include "engine/wire/socksaddr.h"

namespace engine::adapter {

class ProcessFinder {
 public:
  virtual ~ProcessFinder() = default;
  // The owner of the local `network` socket whose own address is `source`; nullopt when no such
  // socket is found. A socket found whose process cannot be seen still gives its user.
  virtual std::optional<ProcessInfo> find(Network network, const Socksaddr& source) const = 0;
};

}  // namespace engine::adapter
