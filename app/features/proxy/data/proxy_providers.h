// The proxy-groups repository of the app, made by the start-up over its profile store; reading
// it before the start-up provides it is a programming error. Main loop thread only.
#pragma once

#include <memory>
#include <stdexcept>

#include "app/features/proxy/data/proxy_repository.h"
#include "toolkit/state/provider.h"

namespace app::features::proxy {

inline const tk::state::Provider<std::shared_ptr<ProxyRepository>> proxyRepositoryProvider{
    [](tk::state::Ref&) -> std::shared_ptr<ProxyRepository> {
      throw std::logic_error("the proxy repository is not provided yet");
    },
    {.name = "proxyRepositoryProvider"}};

}  // namespace app::features::proxy
