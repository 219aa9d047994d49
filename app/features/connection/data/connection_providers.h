// The connection layer's providers:
//  - `connectionRepositoryProvider`: the one repository, rebuilt (with fresh state) when the
//    directories, the options repository, the core bridge or one of the helpers changes.
//  - `ruleSetRefresherProvider`, `runtimeRegionSourceProvider`,
//  `selectedOutboundInspectorProvider`:
//    the helpers around a connect; null until their features provide them.
//  - `connectionRuntimeAlertsProvider`: the runtime alerts of the repository.
//  - `connectionLeftOutServersProvider`: the servers the running engine left out.
//  - `appliedOptionsFromConnection()`: the override that lets the options notifier read the
//    connection's status and the document applied last.
// Main loop thread only.
#pragma once

#include <memory>

#include "app/core/app_info/app_directories_provider.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/singbox/singbox_service_provider.h"
#include "toolkit/state/provider.h"
#include "toolkit/state/stream_provider.h"

namespace app::features::connection {

inline const tk::state::Provider<std::shared_ptr<RuleSetRefresher>> ruleSetRefresherProvider{
    [](tk::state::Ref&) { return std::shared_ptr<RuleSetRefresher>(); },
    {.name = "ruleSetRefresherProvider"}};
inline const tk::state::Provider<std::shared_ptr<RuntimeRegionSource>> runtimeRegionSourceProvider{
    [](tk::state::Ref&) { return std::shared_ptr<RuntimeRegionSource>(); },
    {.name = "runtimeRegionSourceProvider"}};
inline const tk::state::Provider<std::shared_ptr<const SelectedOutboundInspector>>
    selectedOutboundInspectorProvider{
        [](tk::state::Ref&) { return std::shared_ptr<const SelectedOutboundInspector>(); },
        {.name = "selectedOutboundInspectorProvider"}};

inline const tk::state::Provider<std::shared_ptr<ConnectionRepository>>
    connectionRepositoryProvider{
        [](tk::state::Ref& ref) -> std::shared_ptr<ConnectionRepository> {
          ConnectionRepositoryDeps deps;
          deps.directories = ref.watch(core::app_info::appDirectoriesProvider);
          deps.singboxService = ref.watch(singbox::singboxServiceProvider);
          deps.configOptionRepository = ref.watch(config_option::configOptionRepositoryProvider);
          deps.platformSource = std::make_shared<ConnectionPlatformSourceImpl>();
          deps.ruleSets = ref.watch(ruleSetRefresherProvider);
          deps.regionSource = ref.watch(runtimeRegionSourceProvider);
          deps.outboundInspector = ref.watch(selectedOutboundInspectorProvider);
          deps.clock = &ref.container().clock();
          return std::make_shared<ConnectionRepositoryImpl>(std::move(deps));
        },
        {.name = "connectionRepositoryProvider"}};

inline const tk::state::StreamProvider<ConnectionFailurePtr> connectionRuntimeAlertsProvider{
    [](tk::state::Ref& ref) {
      return ref.watch(connectionRepositoryProvider)->watchRuntimeAlerts();
    },
    {.name = "connectionRuntimeAlertsProvider"}};

inline const tk::state::StreamProvider<std::optional<LeftOutServers>>
    connectionLeftOutServersProvider{
        [](tk::state::Ref& ref) {
          return ref.watch(connectionRepositoryProvider)->watchLeftOutServers();
        },
        {.name = "connectionLeftOutServersProvider"}};

// What the options notifier reads of the connection: whether it is connected now and the
// document applied last.
class ConnectionAppliedOptions final : public config_option::AppliedOptionsSource {
 public:
  explicit ConnectionAppliedOptions(std::shared_ptr<ConnectionRepository> repository)
      : repository_(std::move(repository)),
        status_(repository_->watchConnectionStatus().listen([this](const ConnectionStatus& s) {
          connected_ = s == ConnectionStatus::connected();
        })) {}
  bool connected() const override { return connected_; }
  std::optional<singbox::SingboxConfigOption> lastAppliedOption() const override {
    return repository_->lastAppliedOption();
  }

 private:
  std::shared_ptr<ConnectionRepository> repository_;
  bool connected_ = false;
  tk::Subscription status_;
};

inline tk::state::Override appliedOptionsFromConnection() {
  return config_option::appliedOptionsSourceProvider.overrideWith([](tk::state::Ref& ref) {
    return std::shared_ptr<config_option::AppliedOptionsSource>(
        std::make_shared<ConnectionAppliedOptions>(ref.watch(connectionRepositoryProvider)));
  });
}

}  // namespace app::features::connection
