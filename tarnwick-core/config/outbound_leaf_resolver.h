// Turns a group tag into the tag of a concrete outbound, so that downloads and DNS queries go
// through a real server rather than a group. Built per call over a configuration's outbounds
// (endpoints are not indexed); cycles among groups end in a fallback, never in a loop.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/option/options.h"

namespace tarnwick::config {

class outboundLeafResolver {
 public:
  // Indexes the outbounds of `configuration` by tag (empty tags left out, later ones win).
  explicit outboundLeafResolver(const engine::option::Options& configuration);

  // The leaf for `tag` with a fresh visited set; the empty text when there is none.
  std::string resolve(const std::string& tag) const;

  // The same with the caller's visited set.
  std::string resolve(const std::string& tag, std::set<std::string>& visited) const;

 private:
  // What the resolver reads of an outbound: its type and, for a group, its members (a selector's
  // default first).
  struct Entry {
    std::string type;
    std::vector<std::string> candidates;
  };

  std::string resolveCandidates(const std::vector<std::string>& candidates, const std::string& tag,
                                const std::set<std::string>& visited) const;

  std::map<std::string, Entry> index_;
};

}  // namespace tarnwick::config
