#include "tarnwick-core/viruz/box_service.h"

namespace tarnwick::viruz {

Status BoxService::Close() {
  // The history store cannot fail to close; only the instance's error is reported.
  history_->Close();
  Status closed = instance_->Close();
  cancelled_.store(true);
  if (!closed) return std::unexpected(closed.error());
  return {};
}

}  // namespace tarnwick::viruz
