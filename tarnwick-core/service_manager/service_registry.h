// The extension service registries: two ordered lists of services that start with the core and
// see every engine configuration before it runs. Nothing registers one in this system; the steps
// then succeed at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/option/options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::service_manager {

class ExtensionService {
 public:
  virtual ~ExtensionService() = default;
  virtual hcommon::Status Dispose() = 0;
  virtual hcommon::Status Start() = 0;
  virtual hcommon::Status OnMainServicePreStart(const engine::option::Options& configuration) = 0;
};

class ServiceRegistry {
 public:
  void RegisterFirst(std::shared_ptr<ExtensionService> s);
  void RegisterSecond(std::shared_ptr<ExtensionService> s);

  // Disposes every service (second list, then first; the first failure ends the pass and is
  // ignored), then starts the first list and then the second; the first failure is returned.
  hcommon::Status StartServices();
  hcommon::Status DisposeServices();
  hcommon::Status OnMainServicePreStart(const engine::option::Options& configuration);

 private:
  std::vector<std::shared_ptr<ExtensionService>> snapshot(bool secondFirst);

  std::mutex mu_;
  std::vector<std::shared_ptr<ExtensionService>> first_;
  std::vector<std::shared_ptr<ExtensionService>> second_;
};

}  // namespace tarnwick::service_manager
