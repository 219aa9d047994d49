// The program and user conditions of a route or DNS rule ("process_name", "process_path",
// "process_path_regex", "user", "user_id"): each one present must hold for the owner of the
// client's socket, and an owner that is unknown satisfies none. Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/adapter/metadata.h"
#include "engine/option/rule_matchers.h"

namespace engine::route {

class OwnerMatcher {
 public:
  OwnerMatcher() = default;
  // Throws std::runtime_error naming `path` and the member for a bad expression or user id.
  OwnerMatcher(const option::RuleMatchers& m, const std::string& path);

  // Whether the rule has any of the conditions (and so needs the owner looked up).
  bool empty() const;
  bool matches(const std::optional<adapter::ProcessInfo>& owner) const;

 private:
  std::vector<std::string> name_, path_, userName_;
  std::vector<std::regex> pathRegex_;
  std::vector<uint32_t> userId_;
};

}  // namespace engine::route
