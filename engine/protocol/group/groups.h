// Outbound groups. "selector": the member the user selects (remembered in the cache file),
// else "default", else the first. "urltest": the member with the lowest URL-test delay, kept
// while it stays within "tolerance" of the best; tests run every "interval" while the group is
// in use (not idle longer than "idle_timeout"). With "interrupt_exist_connections" a change of
// member closes the connections running through the group.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::group {

std::shared_ptr<adapter::Outbound> makeSelector(const option::Outbound& entry, BuildContext& ctx);
std::shared_ptr<adapter::Outbound> makeUrlTest(const option::Outbound& entry, BuildContext& ctx);

}  // namespace engine::protocol::group
