#include "tarnwick-core/service_manager/service_registry.h"

namespace tarnwick::service_manager {

void ServiceRegistry::RegisterFirst(std::shared_ptr<ExtensionService> s) {
  std::lock_guard lock(mu_);
  first_.push_back(std::move(s));
}

void ServiceRegistry::RegisterSecond(std::shared_ptr<ExtensionService> s) {
  std::lock_guard lock(mu_);
  second_.push_back(std::move(s));
}

std::vector<std::shared_ptr<ExtensionService>> ServiceRegistry::snapshot(bool secondFirst) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ExtensionService>> out;
  const auto& a = secondFirst ? second_ : first_;
  const auto& b = secondFirst ? first_ : second_;
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

hcommon::Status ServiceRegistry::DisposeServices() {
  for (auto& s : snapshot(true)) {
    if (auto st = s->Dispose(); !st) return st;
  }
  return {};
}

hcommon::Status ServiceRegistry::StartServices() {
  (void)DisposeServices();
  for (auto& s : snapshot(false)) {
    if (auto st = s->Start(); !st) return st;
  }
  return {};
}

hcommon::Status ServiceRegistry::OnMainServicePreStart(
    const engine::option::Options& configuration) {
  for (auto& s : snapshot(false)) {
    if (auto st = s->OnMainServicePreStart(configuration); !st) return st;
  }
  return {};
}

}  // namespace tarnwick::service_manager
