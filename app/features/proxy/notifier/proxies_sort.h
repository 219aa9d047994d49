// How the proxies page orders a group's members: as the repository gives them, by tag, or by
// delay (the persisted choice "proxies_sort_mode", `delay` when unset or unreadable). Both sorts
// put the members that are groups first; `sortOutbounds` also gives every member that names a
// group of the list that group's selected member. Main loop thread only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/preferences/preferences_entry.h"
#include "app/features/proxy/model/proxy_entity.h"
#include "toolkit/state/notifier.h"

namespace app::features::proxy {

enum class ProxiesSort { unsorted, name, delay };
inline constexpr ProxiesSort kProxiesSortValues[] = {ProxiesSort::unsorted, ProxiesSort::name,
                                                     ProxiesSort::delay};

std::string_view proxiesSortName(ProxiesSort sort);
std::optional<ProxiesSort> proxiesSortFromName(std::string_view name);
// "ProxiesSort.delay".
std::string toString(ProxiesSort sort);
std::string present(ProxiesSort sort, const core::localization::Translations& t);

std::vector<ProxyGroupEntity> sortOutbounds(std::vector<ProxyGroupEntity> groups, ProxiesSort sort);

class ProxiesSortNotifier final : public tk::state::Notifier<ProxiesSort>,
                                  public core::logger::AppLogger {
 public:
  static constexpr char kKey[] = "proxies_sort_mode";
  ProxiesSort build() override;
  // The state follows at once; answers whether the choice was stored.
  bool update(ProxiesSort sort);

 private:
  core::preferences::PreferencesEntry<ProxiesSort, std::string>& pref();
  std::optional<core::preferences::PreferencesEntry<ProxiesSort, std::string>> pref_;
};

// Lives for the process.
inline const tk::state::NotifierProvider<ProxiesSortNotifier> proxiesSortNotifierProvider{
    {.name = "proxiesSortNotifierProvider"}};

}  // namespace app::features::proxy
