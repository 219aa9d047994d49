// One engine instance as the core runs it: the instance, its cancellable context and the URL-test
// history store it shares with the core. Held by shared_ptr so readers keep it valid after a stop.
#pragma once

#include <atomic>
#include <memory>

#include "tarnwick-core/viruz/engine.h"

namespace tarnwick::viruz {

class BoxService {
 public:
  BoxService(std::shared_ptr<EngineInstance> instance, std::shared_ptr<UrlTestHistory> history)
      : instance_(std::move(instance)), history_(std::move(history)) {}

  Status Start() { return instance_->Start(); }
  // Closes the history store, then the instance, and cancels the context; both errors are joined.
  Status Close();

  EngineInstance& GetInstance() const { return *instance_; }
  UrlTestHistory& UrlTestHistoryStore() const { return *history_; }
  // True until Close: work started on the instance's context checks it.
  bool Context() const { return !cancelled_.load(); }

 private:
  std::shared_ptr<EngineInstance> instance_;
  std::shared_ptr<UrlTestHistory> history_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarnwick::viruz
