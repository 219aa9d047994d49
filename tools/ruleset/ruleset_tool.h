// The rule-set tool: compiles a source rule set to the binary form, builds a binary set from a
// plain domain list or from a country's address ranges in tor's geoip files, and prints a binary
// set as source. Output files are replaced atomically and only once the whole set is built.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/route/ruleset_rule.h"

namespace tools::ruleset {

// A domain list: one entry a line, "#" comments; "full:x" an exact name, "keyword:x",
// "regexp:x", "domain:x" or a bare "x" the name and its subdomains.
std::expected<engine::route::RuleSetData, std::string> fromDomainList(const std::string& text);
// Lines "FROM,TO,CC" (IPv4 as decimal numbers) or "FROM,TO,CC" with IPv6 text addresses.
std::expected<engine::route::RuleSetData, std::string> fromGeoip(
    const std::vector<std::string>& files, const std::string& country);

// The command line: "compile IN OUT", "domains LIST OUT", "geoip CC OUT FILE...",
// "decompile IN". Returns the exit status; messages go to `err`.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools::ruleset
