// The outbounds of an instance: built once from the configuration's outbounds and endpoints
// (which share one tag space) plus the implicit direct, looked up by tag through a map, and
// started in dependency order: an outbound starts after the outbounds it dials through and the
// members of a group before the group. Closing runs in the reverse order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/adapter/outbound.h"
#include "engine/option/options.h"
#include "engine/protocol/registry.h"

namespace engine {

//
// An entry the engine cannot run is left out of the instance, with one warning naming its tag and
// why: its type has no kind in the registry, it sets a member its kind does not run, or its
// factory refuses its options. That decision is made in one place, build(); groups drop the
// members left out (and a default that was), and a group that is left without members refuses
// the build. References from elsewhere are checked with requireKept().
class OutboundManager {
 public:
  // Builds every outbound and endpoint the registry's factories can run. Throws
  // std::runtime_error naming the entry ("outbounds[2] (proxy): ...") on a duplicate tag, a group
  // whose every member was left out, or a detour naming an entry that was left out.
  void build(const option::Options& config, const protocol::Registry& registry,
             protocol::BuildContext& ctx);
  // Tags of the entries left out by build(), with the reason for each.
  const std::map<std::string, std::string>& leftOut() const { return leftOut_; }
  // Throws std::runtime_error("<who> names outbound \"<tag>\", which was left out: <reason>")
  // when `tag` is an entry build() left out.
  void requireKept(const std::string& who, const std::string& tag) const;
  // Starts them in dependency order; throws "outbound/<type>[<tag>]: ..." for the first failure.
  void start();
  // Closes them in the reverse order of start; idempotent.
  void close() noexcept;
  // Drops every reference (after close, once no connection needs them any more).
  std::vector<std::shared_ptr<adapter::Outbound>> release();

  // Null for an unknown tag or after release().
  std::shared_ptr<adapter::Outbound> find(const std::string& tag) const;
  bool contains(const std::string& tag) const;
  // In configuration order, endpoints after outbounds, the implicit direct last.
  std::vector<std::shared_ptr<adapter::Outbound>> all() const;
  std::shared_ptr<adapter::Outbound> first() const;

 private:
  void add(std::shared_ptr<adapter::Outbound> outbound, std::vector<std::string> dependencies);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<adapter::Outbound>> list_;
  std::unordered_map<std::string, std::shared_ptr<adapter::Outbound>> byTag_;
  std::vector<std::vector<std::string>> dependencies_;  // by position in list_
  std::vector<std::size_t> started_;                    // positions, in start order
  std::map<std::string, std::string> leftOut_;          // written by build() only
};

// The inbounds of an instance, in configuration order.
class InboundManager {
 public:
  // Throws std::runtime_error naming the entry ("inbounds[0] (mixed-in): ...").
  void build(const std::vector<option::Inbound>& inbounds, const protocol::Registry& registry,
             protocol::BuildContext& ctx);
  // Opens every listener in order; throws the first failure (the instance then closes them all).
  void start();
  void close() noexcept;
  std::vector<std::shared_ptr<adapter::Inbound>> release();
  std::vector<std::shared_ptr<adapter::Inbound>> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<adapter::Inbound>> list_;
};

}  // namespace engine
