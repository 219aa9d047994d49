// Outbounds and outbound groups. An outbound is a named dialer of one protocol; a group
// (selector, urltest) forwards to one of its members, the one it has "now".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/dialer.h"

namespace engine::adapter {

class Outbound : public Dialer {
 public:
  virtual const std::string& tag() const = 0;
  virtual const std::string& type() const = 0;  // "direct", "shadowsocks", "selector", ...
  virtual bool supportsTcp() const { return true; }
  virtual bool supportsUdp() const { return true; }
  // Called once all outbounds exist, so groups and detours can look their members up by tag.
  virtual void start() {}
  virtual void close() noexcept {}
};

class OutboundGroup : public Outbound {
 public:
  virtual std::vector<std::string> all() const = 0;  // member tags in configuration order
  virtual std::string now() const = 0;               // the member traffic goes through
};

// A group whose member the user picks (selector).
class SelectableGroup : public OutboundGroup {
 public:
  // Returns false when `tag` is not a member.
  virtual bool select(const std::string& tag) = 0;
};

// A group that picks its member by URL tests (urltest).
class UrlTestGroup : public OutboundGroup {
 public:
  // Tests the members and re-picks the current one. Ordinary tests may skip members with a
  // recent result; forced ones test every member. Returns each tested member's delay in ms,
  // 0 for a failure.
  virtual Task<std::vector<std::pair<std::string, uint16_t>>> checkOutbounds(bool force) = 0;
};

}  // namespace engine::adapter
