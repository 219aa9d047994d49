// How the proxies lists are made: groups read from a profile configuration (or one synthetic
// "select" group of its leaf outbounds), groups converted from the core's snapshot, and the merge
// of the two (the profile gives the member order, the core the types, delays and live
// selection), with nested selections, the best delay per tag and the priority order "select",
// "auto", "rules_download", then the rest. Pure functions; a "tag", "type" or "default" that is
// present but not text throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/proxy/model/proxy_entity.h"
#include "app/singbox/singbox_outbound_group.h"

namespace app::features::proxy {

// `config` is the profile's configuration (none: no groups). Logs the fallback it used.
std::vector<ProxyGroupEntity> fallbackProxyGroupsFromProfile(const nlohmann::json* config,
                                                             bool filterHidden,
                                                             const core::logger::Logger& log);
std::vector<ProxyGroupEntity> toProxyGroups(const std::vector<singbox::SingboxOutboundGroup>& core,
                                            bool filterHidden);
std::vector<ProxyGroupEntity> mergeProxyGroups(const std::vector<ProxyGroupEntity>& profile,
                                               const std::vector<ProxyGroupEntity>& core);
std::vector<ProxyGroupEntity> prioritizeProxyGroups(std::vector<ProxyGroupEntity> groups);
int proxyGroupRank(const std::string& tag);
// The first url-test group with members in priority order, else the first group with members.
std::optional<std::string> preferredUrlTestGroupTagFromGroups(
    const std::vector<ProxyGroupEntity>& groups);
// "tag:delay,..." over the tested members, or "none".
std::string delaySummaryFromNative(const std::vector<singbox::SingboxOutboundGroup>& core);

}  // namespace app::features::proxy
