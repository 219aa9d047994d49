/*
 * Orders the members of each group and remembers the chosen order. `sortOutbounds` is a pure
 * function over a copy of the groups, while `ProxiesSortNotifier` holds the mode and stores it by
 * name through a preference entry. The name functions are each other's inverse over
 * `kProxiesSortValues`, and the stored text depends on them.
 */
#include "app/features/proxy/notifier/proxies_sort.h"

#include <algorithm>
#include <map>

#include "app/core/preferences/general_preferences.h"
#include "app/core/preferences/preference_provider.h"

namespace app::features::proxy {

// These names are what the preferences hold: renaming one makes stored choices unreadable, and
// they fall back to `delay`. The final return covers a value outside the enumeration.
std::string_view proxiesSortName(ProxiesSort sort) {
  switch (sort) {
    case ProxiesSort::unsorted:
      return "unsorted";
    case ProxiesSort::name:
      return "name";
    case ProxiesSort::delay:
      return "delay";
  }
  return "delay";
}

// Matches exactly, case included. A new mode must be added to `kProxiesSortValues` or its name is
// never found.
std::optional<ProxiesSort> proxiesSortFromName(std::string_view name) {
  for (ProxiesSort sort : kProxiesSortValues) {
    if (proxiesSortName(sort) == name) return sort;
  }
  return std::nullopt;
}

std::string toString(ProxiesSort sort) {
  return "ProxiesSort." + std::string(proxiesSortName(sort));
}

std::string present(ProxiesSort sort, const core::localization::Translations& t) {
  switch (sort) {
    case ProxiesSort::unsorted:
      return t.proxies().sortOptions().unsorted();
    case ProxiesSort::name:
      return t.proxies().sortOptions().name();
    case ProxiesSort::delay:
      return t.proxies().sortOptions().delay();
  }
  return {};
}

std::vector<ProxyGroupEntity> sortOutbounds(std::vector<ProxyGroupEntity> groups,
                                            ProxiesSort sort) {
  // Collected before any group is changed, so a member can name a group that comes later in the
  // list. Of groups sharing a tag, the last one's selection wins.
  std::map<std::string, std::string> selectedOf;
  for (const auto& group : groups) selectedOf[group.tag] = group.selected;
  auto isGroup = [](const ProxyItemEntity& item) {
    return item.type == ProxyType::selector || item.type == ProxyType::urltest;
  };
  for (auto& group : groups) {
    auto& items = group.items;
    if (sort == ProxiesSort::delay) {
      // The stable sort keeps the given order among equals, such as two untested members.
      std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        if (isGroup(a) != isGroup(b)) return isGroup(a);
        const bool aTested = a.urlTestDelay != 0;
        const bool bTested = b.urlTestDelay != 0;
        if (aTested != bTested) return aTested;
        // Zero means no result, not the fastest. Two untested members compare as equal, which the
        // strict ordering of the sort requires.
        return aTested && a.urlTestDelay < b.urlTestDelay;
      });
    } else if (sort == ProxiesSort::name) {
      // Byte order of UTF-8 is the code-point order; it differs from UTF-16 units only above
      // U+FFFF against U+E000..U+FFFF, which tags do not mix.
      std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        if (isGroup(a) != isGroup(b)) return isGroup(a);
        return a.tag < b.tag;
      });
    }
    // Runs in each mode, `unsorted` included.
    for (auto& item : items) {
      if (auto it = selectedOf.find(item.tag); it != selectedOf.end())
        item.selectedTag = it->second;
    }
  }
  return groups;
}

// The entry is created on first use, when `ref()` is needed to reach the store, and then kept.
core::preferences::PreferencesEntry<ProxiesSort, std::string>& ProxiesSortNotifier::pref() {
  if (!pref_) {
    pref_.emplace(*ref().read(core::preferences::sharedPreferencesProvider), kKey,
                  ProxiesSort::delay,
                  core::preferences::enumByName<ProxiesSort>(proxiesSortName, proxiesSortFromName));
  }
  return *pref_;
}

ProxiesSort ProxiesSortNotifier::build() {
  const ProxiesSort sort = pref().read();
  loggy().info("sort proxies by: [" + std::string(proxiesSortName(sort)) + "]");
  return sort;
}

bool ProxiesSortNotifier::update(ProxiesSort sort) {
  // The state changes even if the write then fails; the new order then lasts only as long as this
  // notifier's state.
  setState(sort);
  return pref().write(sort);
}

}  // namespace app::features::proxy
