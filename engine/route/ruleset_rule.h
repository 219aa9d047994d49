// The rule-set model and its binary reader live in base/, because the app checks the rule sets
// it downloads with the same reader. The router and the DNS rules name them as their own.
#pragma once

#include "base/rule_set/binary.h"
#include "base/rule_set/rule_set.h"

namespace engine::route {

using namespace ::base::rule_set;

}  // namespace engine::route
