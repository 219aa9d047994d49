// Whether the process may open a TUN device: it runs as root. `ConnectionPlatformSourceImpl`
// answers from the effective user id; a query that fails is logged and counts as no privilege,
// so a connect in a TUN mode stops at a clear "Missing Privilege" instead of failing deep in the
// core. Main loop thread only.
#pragma once

#include <sys/types.h>

#include <functional>

#include "app/core/logger/logger.h"
#include "toolkit/async/future.h"

namespace app::features::connection {

class ConnectionPlatformSource {
 public:
  virtual ~ConnectionPlatformSource() = default;
  virtual tk::Future<bool> checkPrivilege() = 0;
};

class ConnectionPlatformSourceImpl final : public ConnectionPlatformSource,
                                           public core::logger::InfraLogger {
 public:
  // `effectiveUserId` is the query (the process's effective user id by default); it may throw.
  explicit ConnectionPlatformSourceImpl(std::function<uid_t()> effectiveUserId = {});
  tk::Future<bool> checkPrivilege() override;

 private:
  std::function<uid_t()> effectiveUserId_;
};

}  // namespace app::features::connection
