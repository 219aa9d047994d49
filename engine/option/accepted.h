// Members the engine accepts without running them: each only tunes something this engine does
// not have on a Linux desktop (a mobile platform's network choice, a kernel offload, a knob of a
// connection kind that is not made), so leaving it out changes neither where traffic goes nor
// what it exposes. An entry setting one builds; the instance logs once per member, at warning
// level, that it has no effect. The table is the "accepted" rows of engine/option/FORMAT.md.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/option/options.h"

namespace engine::option {

struct AcceptedMember {
  std::string_view where;   // as FORMAT.md names it: "dial", "tls", "outbound http", "route", ...
  std::string_view member;  // dotted for nested records: "brutal.up_mbps"
  std::string_view reason;
};

std::span<const AcceptedMember> acceptedMembers();

// Removes from `document` (encoded options) every accepted member an entry sets. Returns one
// warning per member found, naming the first place it stands and why it has no effect.
std::vector<std::string> dropAcceptedMembers(nlohmann::ordered_json& document);

// `options` without the accepted members it sets (the warnings go to `warnings`); nullopt when it
// sets none.
std::optional<Options> withoutAcceptedMembers(const Options& options,
                                              std::vector<std::string>& warnings);

}  // namespace engine::option
