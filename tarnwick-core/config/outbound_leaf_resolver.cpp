#include "tarnwick-core/config/outbound_leaf_resolver.h"

#include "tarnwick-core/config/json_members.h"

namespace tarnwick::config {
namespace {

const std::set<std::string> kNonLeafTypes = {"block", "direct", "urltest", "selector"};

}  // namespace

outboundLeafResolver::outboundLeafResolver(const EngineConfig& configuration) {
  auto outbounds = configuration.find("outbounds");
  if (outbounds == configuration.end() || !outbounds->is_array()) return;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto tag = outbound.find("tag");
    if (tag == outbound.end() || !tag->is_string() || tag->get<std::string>().empty()) continue;
    index_[tag->get<std::string>()] = outbound;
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
  std::string type = stringAt(it->second, "type");
  if (type == "urltest") return resolveURLTest(it->second, tag, visited);
  if (type == "selector") return resolveSelector(it->second, tag, visited);
  return tag;
}

std::string outboundLeafResolver::resolveSelector(const EngineConfig& options,
                                                  const std::string& tag,
                                                  std::set<std::string>& visited) const {
  if (stringAt(options, "type") != "selector") return tag;
  std::vector<std::string> candidates;
  auto def = options.find("default");
  if (def != options.end() && def->is_string() && !def->get<std::string>().empty()) {
    candidates.push_back(def->get<std::string>());
  }
  for (auto& member : stringsAt(options, "outbounds")) candidates.push_back(std::move(member));
  return resolveCandidates(candidates, tag, visited);
}

std::string outboundLeafResolver::resolveURLTest(const EngineConfig& options,
                                                 const std::string& tag,
                                                 std::set<std::string>& visited) const {
  if (stringAt(options, "type") != "urltest") return tag;
  return resolveCandidates(stringsAt(options, "outbounds"), tag, visited);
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
    if (it != index_.end() && !kNonLeafTypes.count(stringAt(it->second, "type"))) return result;
    if (fallback.empty()) fallback = result;
  }
  return fallback.empty() ? tag : fallback;
}

}  // namespace tarnwick::config
