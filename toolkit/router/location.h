// Locations are what the router navigates to: a path, then optionally "?" and a URI query
// ("/add?url=https%3A%2F%2Fexample.com"). These helpers build and take them apart; components are
// percent-encoded so that any text (blanks, "/", "?", "&", non-ASCII) survives the round trip.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tk::router {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// A path segment or a query component is written with base::percentEncode and
// base::PercentSet::kUriComponent, and read with base::percentDecodeLenient.

// `path` followed, when there are parameters, by "?" and name=value pairs joined with "&", both
// encoded. Without parameters there is no "?".
std::string buildLocation(std::string_view path, const QueryParameters& query = {});

struct ParsedLocation {
  std::string path;       // still encoded, "/" when empty, without a trailing "/" otherwise
  QueryParameters query;  // decoded, in order
  std::string fragment;   // decoded, without "#"
};

// Splits a location into its path, query and fragment.
ParsedLocation parseLocation(std::string_view location);

// The first value of `name` in `query`, or nullptr.
const std::string* findQueryValue(const QueryParameters& query, std::string_view name);

}  // namespace tk::router
