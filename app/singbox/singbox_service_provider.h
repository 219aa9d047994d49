// The provider of the process's one core bridge ("singboxServiceProvider"), kept alive for the
// life of its container. The bridge's watchers pause on the container's clock.
#pragma once

#include <memory>

#include "app/singbox/singbox_service.h"
#include "toolkit/state/provider.h"

namespace app::singbox {

inline const tk::state::Provider<std::shared_ptr<SingboxService>> singboxServiceProvider{
    [](tk::state::Ref& ref) {
      SingboxServiceOptions options;
      options.clock = &ref.container().clock();
      return SingboxService::create(std::move(options));
    },
    {.name = "singboxServiceProvider"}};

}  // namespace app::singbox
