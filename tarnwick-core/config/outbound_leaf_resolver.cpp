#include "tarnwick-core/config/outbound_leaf_resolver.h"

namespace tarnwick::config {
namespace {

const std::set<std::string> kNonLeafTypes = {"block", "direct", "urltest", "selector"};

}  // namespace

outboundLeafResolver::outboundLeafResolver(const engine::option::Options& configuration) {
  for (const auto& outbound : configuration.outbounds) {
    if (outbound.tag.empty()) continue;
    Entry entry{outbound.type, {}};
    if (const auto* selector = outbound.as<engine::option::SelectorOutboundOptions>()) {
      if (!selector->defaultTag.empty()) entry.candidates.push_back(selector->defaultTag);
      entry.candidates.insert(entry.candidates.end(), selector->outbounds.begin(),
                              selector->outbounds.end());
    } else if (const auto* urltest = outbound.as<engine::option::UrlTestOutboundOptions>()) {
      entry.candidates = urltest->outbounds;
    }
    index_[outbound.tag] = std::move(entry);
  }
}

std::string outboundLeafResolver::resolve(const std::string& tag) const {
  std::set<std::string> visited;
  return resolve(tag, visited);
}

std::string outboundLeafResolver::resolve(const std::string& tag,
                                          std::set<std::string>& visited) const {
  if (tag.empty() || visited.count(tag)) return {};
  visited.insert(tag);
  auto it = index_.find(tag);
  if (it == index_.end()) return tag;
  const Entry& entry = it->second;
  if (entry.type == "urltest" || entry.type == "selector")
    return resolveCandidates(entry.candidates, tag, visited);
  return tag;
}

std::string outboundLeafResolver::resolveCandidates(const std::vector<std::string>& candidates,
                                                    const std::string& tag,
                                                    const std::set<std::string>& visited) const {
  std::string fallback;
  for (const auto& candidate : candidates) {
    // Each sibling starts from the same visited set, so siblings never block each other.
    std::set<std::string> branch = visited;
    std::string result = resolve(candidate, branch);
    if (result.empty()) continue;
    auto it = index_.find(result);
    if (it != index_.end() && !kNonLeafTypes.count(it->second.type)) return result;
    if (fallback.empty()) fallback = result;
  }
  return fallback.empty() ? tag : fallback;
}

}  // namespace tarnwick::config
