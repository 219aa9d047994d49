/*
 * Builds the list of proxy groups from two sources, the profile's configuration and the groups the
 * running core reports, and joins them into one. Each source is first brought into the same entity
 * form; the merge then takes the profile's order and the core's live values, fills in nested
 * selections and delays, and sorts the well-known groups to the front. The functions keep no state
 * between calls: they read their arguments and return new lists, and the helpers that edit in
 * place work on the merged copy.
 */
#include "app/features/proxy/data/proxy_groups.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "app/singbox/outbound_inspection.h"
#include "base/text.h"

namespace app::features::proxy {

using nlohmann::json;
using singbox::isGroupType;
using singbox::OutboundMap;
using singbox::outboundType;
using singbox::ProfileOutbounds;
using singbox::resolveLeafOutboundTag;

namespace {

// The type of an outbound as a ProxyType: lower-cased, not trimmed.
ProxyType proxyTypeOf(const json* outbound) {
  // A member with no outbound behind it, or one without a type, is kept as unknown. Only a type
  // that is present but not text is an error.
  if (!outbound) return ProxyType::unknown;
  const auto it = outbound->find("type");
  if (it == outbound->end() || it->is_null()) return ProxyType::unknown;
  if (!it->is_string()) throw singbox::OutboundInspectionError("outbound \"type\" is not text");
  return singbox::proxyTypeFromJson(it->get<std::string>());
}

// The usable member names, trimmed, in their listed order, the first of a repeated name kept. For
// example [" a ", "a", 7, ""] gives just "a".
std::vector<std::string> groupMembers(const json& outbound) {
  std::vector<std::string> members;
  const auto list = outbound.find("outbounds");
  if (list == outbound.end() || !list->is_array()) return members;
  // A set of the names taken: a group of a large subscription lists many thousands.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list->size());
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    // Takes a reference to the text inside the JSON, not a copy: the views kept in `seen` point
    // into it and would dangle after a temporary was gone.
    const std::string_view name = base::trim(entry.get_ref<const std::string&>());
    if (!name.empty() && seen.insert(name).second) members.emplace_back(name);
  }
  return members;
}

// Finds what a group uses when the core has not told. A selector's "default" comes first;
// otherwise, and for other group types, it is the first member that resolves to a leaf. None when
// the tag is unknown or no member resolves.
std::optional<std::string> resolveGroupSelection(const std::string& tag, const OutboundMap& map) {
  const auto it = map.find(tag);
  if (it == map.end()) return std::nullopt;
  const json& group = *it->second;
  if (outboundType(group) == "selector") {
    const auto def = group.find("default");
    if (def != group.end() && !def->is_null()) {
      if (!def->is_string()) {
        throw singbox::OutboundInspectionError("outbound \"default\" is not text");
      }
      const std::string name(base::trim(def->get<std::string>()));
      // A default that leads to no leaf is still returned by its own name, so the profile's
      // explicit choice is not replaced by the first member.
      if (!name.empty()) return resolveLeafOutboundTag(name, map).value_or(name);
    }
  }
  for (const auto& member : groupMembers(group)) {
    if (auto leaf = resolveLeafOutboundTag(member, map); leaf && !leaf->empty()) return leaf;
  }
  return std::nullopt;
}

std::string joinTags(const std::vector<ProxyGroupEntity>& groups) {
  std::string out;
  for (const auto& g : groups) out += (out.empty() ? "" : ",") + g.tag;
  return out;
}

bool blank(const std::optional<std::string>& s) { return !s || base::trim(*s).empty(); }

// Joins two views of one group. Members keep the profile's order, with the core's entry in place
// of the profile's where both have the tag, and members known only to the core follow. Profile [a,
// b] and core [b, c] give a, the core's b, then c. The views and pointers used for lookup point
// into `p` and `c`, which must stay unchanged meanwhile.
ProxyGroupEntity mergeProxyGroup(const ProxyGroupEntity& p, const ProxyGroupEntity& c) {
  std::vector<ProxyItemEntity> items;
  std::unordered_set<std::string_view> seen;
  // The core's members by tag (the first of a tag), looked up once per profile member.
  std::unordered_map<std::string_view, const ProxyItemEntity*> live;
  live.reserve(c.items.size());
  for (const auto& member : c.items) live.emplace(member.tag, &member);
  for (const auto& member : p.items) {
    if (base::trim(member.tag).empty() || !seen.insert(member.tag).second) continue;
    const auto found = live.find(member.tag);
    if (found == live.end()) {
      items.push_back(member);
      continue;
    }
    ProxyItemEntity merged = *found->second;
    // The core's entry replaces the profile's whole, so a nested selection known only to the
    // profile has to be carried over.
    if (!merged.selectedTag) merged.selectedTag = member.selectedTag;
    items.push_back(std::move(merged));
  }
  for (const auto& member : c.items) {
    if (seen.insert(member.tag).second) items.push_back(member);
  }
  // A blank selection from the core means it has none to tell, so the profile's stands in.
  return {c.tag, c.type, base::trim(c.selected).empty() ? p.selected : c.selected,
          std::move(items)};
}

// Gives a member that is itself a group the selection of that group: if "auto" has selected "n1",
// the item "auto" inside "select" gets "n1". A selection already set is kept.
void attachNestedSelections(std::vector<ProxyGroupEntity>& groups) {
  std::map<std::string, std::string> selections;
  for (const auto& g : groups) {
    const std::string tag(base::trim(g.tag));
    const std::string selected(base::trim(g.selected));
    if (!tag.empty() && !selected.empty()) selections[tag] = selected;
  }
  if (selections.empty()) return;
  for (auto& g : groups) {
    for (auto& item : g.items) {
      if (!blank(item.selectedTag)) continue;
      if (auto it = selections.find(std::string(base::trim(item.tag))); it != selections.end()) {
        item.selectedTag = it->second;
      }
    }
  }
}

// Gives each tag one delay across the groups, the lowest positive one measured, and lets a member
// without any take the delay of what it selects. With "n1" at 80 in one group and 95 in another,
// and "auto" selecting "n1", both "n1" items and "auto" end at 80.
void hydrateProxyGroupItemDelays(std::vector<ProxyGroupEntity>& groups) {
  std::map<std::string, std::int64_t> best;
  std::map<std::string, std::string> selection;
  for (const auto& g : groups) {
    for (const auto& item : g.items) {
      const std::string tag(base::trim(item.tag));
      if (tag.empty()) continue;
      if (item.urlTestDelay > 0) {
        auto [it, added] = best.emplace(tag, item.urlTestDelay);
        if (!added) it->second = std::min(it->second, item.urlTestDelay);
      }
      // A tag that selects itself is left out, as it leads to no other delay.
      if (!blank(item.selectedTag) && base::trim(*item.selectedTag) != tag) {
        selection.emplace(tag, std::string(base::trim(*item.selectedTag)));
      }
    }
  }
  if (best.empty() && selection.empty()) return;
  // Remembers tags without a delay too, so a chain of selections that leads nowhere is walked only
  // once.
  std::map<std::string, std::optional<std::int64_t>> memo;
  std::set<std::string> resolving;
  std::function<std::optional<std::int64_t>(const std::string&)> resolveDelay =
      [&](const std::string& raw) -> std::optional<std::int64_t> {
    const std::string tag(base::trim(raw));
    if (tag.empty()) return std::nullopt;
    if (auto it = memo.find(tag); it != memo.end()) return it->second;
    if (auto it = best.find(tag); it != best.end() && it->second >= 1) {
      return memo[tag] = it->second;
    }
    if (resolving.contains(tag)) return std::nullopt;  // a cycle of selections
    // Marked while its selection is followed and unmarked after, so only a tag met again on the
    // same path counts as a cycle.
    resolving.insert(tag);
    const auto next = selection.find(tag);
    const auto delay = next == selection.end() ? std::nullopt : resolveDelay(next->second);
    resolving.erase(tag);
    return memo[tag] = delay;
  };
  for (auto& g : groups) {
    for (auto& item : g.items) {
      const auto delay = resolveDelay(item.tag);
      if (delay && *delay > 0 && *delay != item.urlTestDelay) item.urlTestDelay = *delay;
    }
  }
}

}  // namespace

std::vector<ProxyGroupEntity> fallbackProxyGroupsFromProfile(const json* config, bool filterHidden,
                                                             const core::logger::Logger& log) {
  // A missing profile or one without outbounds gives an empty list, not an error.
  if (!config) return {};
  const auto outbounds = ProfileOutbounds::fromConfig(*config);
  if (!outbounds) return {};
  std::vector<ProxyGroupEntity> groups;
  for (const auto& tag : outbounds->order) {
    const json& object = *outbounds->byTag.at(tag);
    const std::string type = outboundType(object);
    if (!isGroupType(type)) continue;
    const auto members = groupMembers(object);
    if (members.empty()) continue;
    // The selection is worked out before hidden members are filtered, so it can name a member that
    // is not among the items. A group type other than "selector" is shown as urltest.
    ProxyGroupEntity group{tag,
                           type == "selector" ? ProxyType::selector : ProxyType::urltest,
                           resolveGroupSelection(tag, outbounds->byTag).value_or(members.front()),
                           {}};
    for (const auto& member : members) {
      if (filterHidden && isHiddenTag(member)) continue;
      // The delay 0 stands for "not measured"; the merge replaces it only with a positive one.
      group.items.push_back({member, proxyTypeOf(outbounds->find(member)), 0, std::nullopt});
    }
    groups.push_back(std::move(group));
  }
  if (!groups.empty()) {
    log.info("using profile fallback groups: " + joinTags(groups));
    return groups;
  }
  // Reached only when the profile has no group with members. The servers themselves are then put
  // in one made-up "select" group, with the first in the profile's order as its selection.
  std::vector<ProxyItemEntity> leaves;
  for (const auto& tag : outbounds->order) {
    const ProxyType type = proxyTypeOf(outbounds->find(tag));
    if (type == ProxyType::selector || type == ProxyType::urltest || type == ProxyType::direct ||
        type == ProxyType::block || type == ProxyType::dns || type == ProxyType::unknown) {
      continue;
    }
    if (filterHidden && isHiddenTag(tag)) continue;
    leaves.push_back({tag, type, 0, std::nullopt});
  }
  if (leaves.empty()) {
    log.info("synthetic proxy group skipped: no eligible leaf outbounds");
    return {};
  }
  log.info("using synthetic proxy group fallback: selected=" + leaves.front().tag +
           ", items=" + std::to_string(leaves.size()));
  const std::string first = leaves.front().tag;
  return {ProxyGroupEntity{"select", ProxyType::selector, first, std::move(leaves)}};
}

std::vector<ProxyGroupEntity> toProxyGroups(const std::vector<singbox::SingboxOutboundGroup>& core,
                                            bool filterHidden) {
  // Collected in a pass of its own, so an item can find the selection of a group that comes later
  // in the list.
  std::map<std::string, std::string> selected;
  for (const auto& g : core) selected.emplace(g.tag, g.selected);
  std::vector<ProxyGroupEntity> groups;
  for (const auto& g : core) {
    ProxyGroupEntity group{g.tag, g.type, g.selected, {}};
    for (const auto& item : g.items) {
      if (filterHidden && isHiddenTag(item.tag)) continue;
      const auto nested = selected.find(item.tag);
      group.items.push_back(
          {item.tag, item.type, item.urlTestDelay,
           nested == selected.end() ? std::nullopt : std::optional(nested->second)});
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Profile groups come first, each joined with the core's group of the same tag, then the groups
// only the core has. Tags are compared trimmed to drop repeats, the first one winning, and groups
// with a blank tag are left out.
std::vector<ProxyGroupEntity> mergeProxyGroups(const std::vector<ProxyGroupEntity>& profile,
                                               const std::vector<ProxyGroupEntity>& core) {
  std::map<std::string, const ProxyGroupEntity*> byTag;
  for (const auto& g : core) {
    if (!base::trim(g.tag).empty()) byTag.emplace(g.tag, &g);
  }
  std::vector<ProxyGroupEntity> merged;
  std::set<std::string> seen;
  for (const auto& p : profile) {
    const std::string tag(base::trim(p.tag));
    if (tag.empty() || !seen.insert(tag).second) continue;
    const auto c = byTag.find(p.tag);
    merged.push_back(c == byTag.end() ? p : mergeProxyGroup(p, *c->second));
  }
  for (const auto& c : core) {
    const std::string tag(base::trim(c.tag));
    if (!tag.empty() && seen.insert(tag).second) merged.push_back(c);
  }
  // Empty groups go first, so their selections are not passed on. Nested selections must be
  // attached before the delays are filled in, because a delay is found by following them.
  std::erase_if(merged, [](const ProxyGroupEntity& g) { return g.items.empty(); });
  attachNestedSelections(merged);
  hydrateProxyGroupItemDelays(merged);
  return prioritizeProxyGroups(std::move(merged));
}

int proxyGroupRank(const std::string& tag) {
  std::string key(base::trim(tag));
  // The cast to unsigned char matters for tags with non-ASCII text: tolower is undefined for
  // negative values.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (key == "select") return 0;
  if (key == "auto") return 1;
  if (key == "rules_download") return 2;
  return 10;
}

std::vector<ProxyGroupEntity> prioritizeProxyGroups(std::vector<ProxyGroupEntity> groups) {
  // Tags without a rank of their own share 10, so the sort must be stable to keep their order: [b,
  // Auto, select, a] becomes [select, Auto, b, a].
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return proxyGroupRank(a.tag) < proxyGroupRank(b.tag);
  });
  return groups;
}

// Picks the group to test: the first urltest group with a tag and items in ranked order, else the
// first such group of another type, else none.
std::optional<std::string> preferredUrlTestGroupTagFromGroups(
    const std::vector<ProxyGroupEntity>& groups) {
  const auto ordered = prioritizeProxyGroups(groups);
  for (const auto& g : ordered) {
    if (g.type == ProxyType::urltest && !base::trim(g.tag).empty() && !g.items.empty())
      return g.tag;
  }
  for (const auto& g : ordered) {
    if (!base::trim(g.tag).empty() && !g.items.empty()) return g.tag;
  }
  return std::nullopt;
}

// Sums up the measured delays on one line, such as "n1:80,n2:120", or "none". A tag measured in
// two groups is listed twice.
std::string delaySummaryFromNative(const std::vector<singbox::SingboxOutboundGroup>& core) {
  std::string out;
  for (const auto& g : core) {
    for (const auto& item : g.items) {
      const std::string tag(base::trim(item.tag));
      if (tag.empty() || item.urlTestDelay <= 0) continue;
      out += (out.empty() ? "" : ",") + tag + ":" + std::to_string(item.urlTestDelay);
    }
  }
  return out.empty() ? "none" : out;
}

}  // namespace app::features::proxy
