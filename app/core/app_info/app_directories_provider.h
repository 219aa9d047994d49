// The provider of the app's directories (base, working, temporary). Start-up overrides it with
// the directories its "directories" step made; reading it before then is an error.
#pragma once

#include <stdexcept>

#include "app/core/app_info/app_info.h"
#include "toolkit/state/provider.h"

namespace app::core::app_info {

inline const tk::state::Provider<AppDirectoriesEntity> appDirectoriesProvider{
    [](tk::state::Ref&) -> AppDirectoriesEntity {
      throw std::logic_error("the app directories are not loaded yet");
    },
    {.name = "appDirectoriesProvider"}};

}  // namespace app::core::app_info
