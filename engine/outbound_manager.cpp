#include "engine/outbound_manager.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "engine/option/codec.h"
#include "engine/option/members.h"

namespace engine {

namespace {

// Refuses the members an entry sets that its kind does not run (when the kind names them).
template <class Item>
void refuseUnused(const Item& entry, const protocol::UsedKeys& used) {
  if (used)
    option::forEachSetMember(entry,
                             [&](std::string_view key) { option::refuseUnusedMember(key, *used); });
}

std::vector<std::string> dependenciesOf(const option::Outbound& o) {
  std::vector<std::string> deps;
  if (const auto* d = option::dialerOptions(o.options); d && !d->detour.empty())
    deps.push_back(d->detour);
  if (const auto* members = option::groupMembers(o.options))
    deps.insert(deps.end(), members->begin(), members->end());
  return deps;
}

std::vector<std::string> dependenciesOf(const option::Endpoint& e) {
  if (const auto* w = e.as<option::WireGuardEndpointOptions>(); w && !w->dialer.detour.empty()) {
    return {w->dialer.detour};
  }
  return {};
}

}  // namespace

void OutboundManager::add(std::shared_ptr<adapter::Outbound> outbound,
                          std::vector<std::string> dependencies) {
  std::lock_guard lock(mu_);
  byTag_[outbound->tag()] = outbound;
  list_.push_back(std::move(outbound));
  dependencies_.push_back(std::move(dependencies));
}

void OutboundManager::requireKept(const std::string& who, const std::string& tag) const {
  auto it = leftOut_.find(tag);
  if (it == leftOut_.end()) return;
  throw std::runtime_error(who + " names outbound \"" + tag +
                           "\", which was left out: " + it->second);
}

void OutboundManager::build(const option::Options& config, const protocol::Registry& registry,
                            protocol::BuildContext& ctx) {
  // One slot per entry, outbounds first, then endpoints: built in two passes (the groups after
  // everything they may list) and added in configuration order.
  struct Slot {
    std::string path, tag, noun;
    const option::Outbound* outbound = nullptr;
    const option::Endpoint* endpoint = nullptr;
    std::shared_ptr<adapter::Outbound> built;
    std::vector<std::string> dependencies;
  };
  std::vector<Slot> slots;
  slots.reserve(config.outbounds.size() + config.endpoints.size());
  std::unordered_map<std::string_view, std::size_t> position;
  // An entry without a tag is built under its type. The keys of `position` view the tags inside
  // `slots`, which never grows past its reserve.
  auto addSlots = [&](const auto& entries, const char* section, const char* noun, auto entryOf) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Slot& slot = slots.emplace_back();
      slot.path = std::string(section) + "[" + std::to_string(i) + "]";
      slot.tag = entries[i].tag.empty() ? entries[i].type : entries[i].tag;
      slot.noun = noun;
      slot.*entryOf = &entries[i];
      if (!position.emplace(slot.tag, slots.size() - 1).second)
        throw std::runtime_error(slot.path + ": duplicate tag " + slot.tag);
    }
  };
  addSlots(config.outbounds, "outbounds", "outbound", &Slot::outbound);
  addSlots(config.endpoints, "endpoints", "endpoint", &Slot::endpoint);

  auto leaveOut = [&](const Slot& slot, const std::string& reason) {
    leftOut_[slot.tag] = reason;
    if (ctx.logger) ctx.logger->warn(slot.noun + " \"" + slot.tag + "\" left out: " + reason);
  };
  auto buildEntry = [&](Slot& slot, auto entry, const auto* kind) {
    entry.tag = slot.tag;
    if (!kind)
      return leaveOut(slot, "protocol \"" + entry.type + "\" is not supported by this engine");
    try {
      refuseUnused(entry, kind->used);
      slot.built = kind->factory(entry, ctx);
      slot.dependencies = dependenciesOf(entry);
    } catch (const std::exception& x) {
      leaveOut(slot, x.what());
    }
  };
  auto isGroup = [](const Slot& slot) {
    return slot.outbound && option::groupMembers(slot.outbound->options) != nullptr;
  };

  for (auto& slot : slots) {
    if (isGroup(slot)) continue;
    if (slot.outbound)
      buildEntry(slot, *slot.outbound, registry.outbound(slot.outbound->type));
    else
      buildEntry(slot, *slot.endpoint, registry.endpoint(slot.endpoint->type));
  }
  // Groups depth-first, so a group listing another group knows whether that one runs; a loop
  // between groups is cut where it closes.
  std::vector<char> state(slots.size(), 0);  // 0 new, 1 visiting, 2 done
  auto visitGroup = [&](auto& self, std::size_t at) -> void {
    Slot& slot = slots[at];
    if (state[at] != 0 || !isGroup(slot)) return;
    state[at] = 1;
    option::Outbound entry = *slot.outbound;
    for (const auto& m : *option::groupMembers(entry.options))
      if (auto it = position.find(m); it != position.end()) self(self, it->second);
    std::vector<std::string>* members = nullptr;
    std::string* defaultTag = nullptr;
    if (auto* s = entry.as<option::SelectorOutboundOptions>()) {
      members = &s->outbounds;
      defaultTag = &s->defaultTag;
    } else if (auto* u = entry.as<option::UrlTestOutboundOptions>()) {
      members = &u->outbounds;
    }
    if (members) {
      const std::vector<std::string> listed = *members;
      std::erase_if(*members, [&](const std::string& m) { return leftOut_.contains(m); });
      if (defaultTag && leftOut_.contains(*defaultTag)) defaultTag->clear();
      if (members->empty() && !listed.empty())
        throw std::runtime_error(slot.path + " (" + slot.tag + "): every member was left out; " +
                                 "member \"" + listed.front() +
                                 "\": " + leftOut_.at(listed.front()));
    }
    buildEntry(slot, std::move(entry), registry.outbound(slot.outbound->type));
    state[at] = 2;
  };
  for (std::size_t i = 0; i < slots.size(); ++i) visitGroup(visitGroup, i);

  // A detour must lead through something that runs.
  for (const auto& slot : slots) {
    if (!slot.built) continue;
    const option::DialerOptions* d = nullptr;
    if (slot.outbound)
      d = option::dialerOptions(slot.outbound->options);
    else if (const auto* w = slot.endpoint->as<option::WireGuardEndpointOptions>())
      d = &w->dialer;
    if (d && !d->detour.empty()) requireKept(slot.path + " (" + slot.tag + ") detour", d->detour);
  }
  {
    std::lock_guard lock(mu_);
    const std::size_t count = slots.size() + 1;
    byTag_.reserve(byTag_.size() + count);
    list_.reserve(list_.size() + count);
    dependencies_.reserve(dependencies_.size() + count);
  }
  for (auto& slot : slots)
    if (slot.built) add(std::move(slot.built), std::move(slot.dependencies));
  if (!position.contains(option::kImplicitDirectTag)) {
    const auto* direct = registry.outbound("direct");
    if (!direct) throw std::runtime_error("outbounds: the engine has no direct outbound");
    option::Outbound entry{"direct", std::string(option::kImplicitDirectTag),
                           option::DirectOutboundOptions{}};
    add(direct->factory(entry, ctx), {});
  }
}

void OutboundManager::start() {
  // Depth-first over the dependencies, in configuration order; a loop (possible between groups)
  // is cut where it closes, so every outbound starts once.
  std::vector<std::shared_ptr<adapter::Outbound>> list;
  std::vector<std::vector<std::string>> dependencies;
  std::unordered_map<std::string, std::size_t> position;
  {
    std::lock_guard lock(mu_);
    list = list_;
    dependencies = dependencies_;
  }
  for (std::size_t i = 0; i < list.size(); ++i) position.emplace(list[i]->tag(), i);
  std::vector<char> state(list.size(), 0);  // 0 new, 1 visiting, 2 started
  auto visit = [&](auto& self, std::size_t i) -> void {
    if (state[i] != 0) return;
    state[i] = 1;
    for (const auto& tag : dependencies[i]) {
      if (auto it = position.find(tag); it != position.end()) self(self, it->second);
    }
    state[i] = 2;
    const auto& o = list[i];
    try {
      o->start();
    } catch (const std::exception& e) {
      throw std::runtime_error("outbound/" + o->type() + "[" + o->tag() + "]: " + e.what());
    }
    std::lock_guard lock(mu_);
    started_.push_back(i);
  };
  for (std::size_t i = 0; i < list.size(); ++i) visit(visit, i);
}

void OutboundManager::close() noexcept {
  std::vector<std::shared_ptr<adapter::Outbound>> order;
  {
    std::lock_guard lock(mu_);
    // Started ones in reverse start order, then those that never started.
    std::vector<char> done(list_.size(), 0);
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      order.push_back(list_[*it]);
      done[*it] = 1;
    }
    for (std::size_t i = list_.size(); i-- > 0;)
      if (!done[i]) order.push_back(list_[i]);
    started_.clear();
  }
  for (const auto& o : order) o->close();
}

std::vector<std::shared_ptr<adapter::Outbound>> OutboundManager::release() {
  std::lock_guard lock(mu_);
  byTag_.clear();
  dependencies_.clear();
  started_.clear();
  return std::exchange(list_, {});
}

std::shared_ptr<adapter::Outbound> OutboundManager::find(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

bool OutboundManager::contains(const std::string& tag) const { return find(tag) != nullptr; }

std::vector<std::shared_ptr<adapter::Outbound>> OutboundManager::all() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::shared_ptr<adapter::Outbound> OutboundManager::first() const {
  std::lock_guard lock(mu_);
  return list_.empty() ? nullptr : list_.front();
}

void InboundManager::build(const std::vector<option::Inbound>& inbounds,
                           const protocol::Registry& registry, protocol::BuildContext& ctx) {
  std::set<std::string> tags;
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    const option::Inbound& e = inbounds[i];
    std::string path = "inbounds[" + std::to_string(i) + "]";
    if (!e.tag.empty() && !tags.insert(e.tag).second)
      throw std::runtime_error(path + ": duplicate tag " + e.tag);
    const auto* kind = registry.inbound(e.type);
    if (!kind) {
      throw std::runtime_error(path + " (" + e.tag + "): protocol \"" + e.type +
                               "\" is not supported by this engine");
    }
    try {
      refuseUnused(e, kind->used);
      auto inbound = kind->factory(e, ctx);
      std::lock_guard lock(mu_);
      list_.push_back(std::move(inbound));
    } catch (const std::exception& x) {
      throw std::runtime_error(path + " (" + e.tag + "): " + x.what());
    }
  }
}

void InboundManager::start() {
  for (const auto& i : all()) i->start();
}

void InboundManager::close() noexcept {
  for (const auto& i : all()) i->close();
}

std::vector<std::shared_ptr<adapter::Inbound>> InboundManager::release() {
  std::lock_guard lock(mu_);
  return std::exchange(list_, {});
}

std::vector<std::shared_ptr<adapter::Inbound>> InboundManager::all() const {
  std::lock_guard lock(mu_);
  return list_;
}

}  // namespace engine
