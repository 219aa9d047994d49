// Whether the active profile still offers nodes to connect through once its subscription is
// expired or used up: the connection asks it before refusing to connect and when it words such a
// failure. The proxies' repository answers it; start-up provides it, reading it before is a
// programming error. Main loop thread only.
#pragma once

#include <memory>
#include <stdexcept>

#include "toolkit/async/future.h"
#include "toolkit/state/provider.h"

namespace app::features::connection {

class VisibleNodes {
 public:
  virtual ~VisibleNodes() = default;
  virtual tk::Future<bool> hasVisibleNodes() = 0;
};

inline const tk::state::Provider<std::shared_ptr<VisibleNodes>> visibleNodesProvider{
    [](tk::state::Ref&) -> std::shared_ptr<VisibleNodes> {
      throw std::logic_error("the visible nodes are not provided yet");
    },
    {.name = "visibleNodesProvider"}};

}  // namespace app::features::connection
