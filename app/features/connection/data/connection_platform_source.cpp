#include "app/features/connection/data/connection_platform_source.h"

#include <unistd.h>

namespace app::features::connection {

ConnectionPlatformSourceImpl::ConnectionPlatformSourceImpl(std::function<uid_t()> effectiveUserId)
    : effectiveUserId_(effectiveUserId ? std::move(effectiveUserId) : [] { return ::geteuid(); }) {}

tk::Future<bool> ConnectionPlatformSourceImpl::checkPrivilege() {
  try {
    return tk::makeValueFuture(effectiveUserId_() == 0);
  } catch (...) {
    loggy().warning("error checking privilege", std::current_exception());
    return tk::makeValueFuture(false);
  }
}

}  // namespace app::features::connection
