#include "engine/route/owner_matcher.h"

#include <algorithm>
#include <stdexcept>

namespace engine::route {
namespace {

bool in(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

OwnerMatcher::OwnerMatcher(const option::RuleMatchers& m, const std::string& path)
    : name_(m.processName), path_(m.processPath), userName_(m.user) {
  for (const auto& p : m.processPathRegex) {
    try {
      pathRegex_.emplace_back(p, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error&) {
      throw std::runtime_error(path + ".process_path_regex: bad expression " + p);
    }
  }
  for (auto id : m.userId) {
    if (id < 0) throw std::runtime_error(path + ".user_id: not a user id: " + std::to_string(id));
    userId_.push_back(static_cast<uint32_t>(id));
  }
}

bool OwnerMatcher::empty() const {
  return name_.empty() && path_.empty() && pathRegex_.empty() && userName_.empty() &&
         userId_.empty();
}

bool OwnerMatcher::matches(const std::optional<adapter::ProcessInfo>& owner) const {
  if (empty()) return true;
  if (!owner) return false;
  const adapter::ProcessInfo& p = *owner;
  if (!name_.empty() && (p.name.empty() || !in(name_, p.name))) return false;
  if (!path_.empty() && (p.path.empty() || !in(path_, p.path))) return false;
  if (!pathRegex_.empty()) {
    if (p.path.empty()) return false;
    if (std::none_of(pathRegex_.begin(), pathRegex_.end(),
                     [&](const std::regex& r) { return std::regex_search(p.path, r); })) {
      return false;
    }
  }
  if (!userName_.empty() && (p.userName.empty() || !in(userName_, p.userName))) return false;
  if (!userId_.empty() &&
      (!p.userId || std::find(userId_.begin(), userId_.end(), *p.userId) == userId_.end())) {
    return false;
  }
  return true;
}

}  // namespace engine::route
