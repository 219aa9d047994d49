// The binary rule-set form (".srs"): "SRS", a version byte, then a zlib stream holding the rules.
// Domain conditions are stored as a level-order succinct trie of reversed keys; IP conditions as
// sorted inclusive ranges. Reading is strict and bounded (decompressed size, nesting depth,
// every count checked against the bytes left); any fault is an error, never a crash.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/rule_set/rule_set.h"

namespace base::rule_set {

inline constexpr uint8_t kMaxRuleSetVersion = 4;

std::expected<RuleSetData, std::string> readBinaryRuleSet(std::string_view file);
// Writes at `set.version` (1 to 4). Fails when a rule holds an item that version cannot carry
// or a rule has no condition.
std::expected<std::string, std::string> writeBinaryRuleSet(const RuleSetData& set);

}  // namespace base::rule_set
