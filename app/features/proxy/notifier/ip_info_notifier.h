// The public address and country shown while connected. When the connection comes up (or the
// user asks with `refresh`) the information is obtained even with automatic checks off, the
// cached value first when it is fresh (then refreshed in the background); a change of the active
// item looks again only while automatic checks are on. A value stays for 10 s, then the notifier
// falls idle and shows `unknownIp` (the check prompt) until asked again. Every failure shows as
// `unknownIp`; the failure is the state's value, as the chain answered it. A rebuild cancels the
// previous build's look-up; going down cancels it with the connection. Released 20 s after its
// last listener. Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/proxy/data/proxy_repository.h"
#include "toolkit/async/cancel_token.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/notifier.h"
#include "toolkit/state/provider.h"

namespace app::features::proxy {

using IpInfoState = tk::state::AsyncValue<IpInfoOutcome>;

// The setting "auto_check_ip" (true when unset); start-up makes it follow the settings page.
extern const tk::state::Provider<bool> autoCheckIpProvider;
// The active item's tag, trimmed; nothing while there is no item.
extern const tk::state::Provider<std::optional<std::string>> activeProxyTagProvider;

class IpInfoNotifier final : public tk::state::Notifier<IpInfoState>,
                             public core::logger::AppLogger {
 public:
  static constexpr tk::Duration kIdleAfter = std::chrono::seconds(10);
  static constexpr tk::Duration kKeepAlive = std::chrono::seconds(20);

  ~IpInfoNotifier() override { scope_.close(); }
  IpInfoState build() override;
  // A new look-up unless one is loading.
  void refresh();

 private:
  struct Build;
  void startIdleTimer(const std::shared_ptr<Build>& build);
  bool idle_ = false;
  bool forcedRefresh_ = false;
  tk::TaskScope scope_;
};

inline const tk::state::NotifierProvider<IpInfoNotifier> ipInfoNotifierProvider{
    {.name = "ipInfoNotifierProvider",
     .autoDispose = true,
     .disposeDelay = IpInfoNotifier::kKeepAlive}};

}  // namespace app::features::proxy
