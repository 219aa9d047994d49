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
    option::forEachSetMember(entry, [&](std::string_view key) { option::refuseUnusedMember(key, *used); });
}

std::vector<std::string> dependenciesOf(const option::Outbound& o) {
  std::vector<std::string> deps;
  if (const auto* d = option::dialerOptions(o.options); d && !d->detour.empty()) deps.push_back(d->detour);
  if (const auto* members = option::groupMembers(o.options)) deps.insert(deps.end(), members->begin(), members->end());
  return deps;
}

std::vector<std::string> dependenciesOf(const option::Endpoint& e) {
  if (const auto* w = e.as<option::WireGuardEndpointOptions>(); w && !w->dialer.detour.empty()) {
    return {w->dialer.detour};
  }
  return {};
}

}  // namespace

void OutboundManager::add(std::shared_ptr<adapter::Outbound> outbound, std::vector<std::string> dependencies) {
  std::lock_guard lock(mu_);
  byTag_[outbound->tag()] = outbound;
  list_.push_back(std::move(outbound));
  dependencies_.push_back(std::move(dependencies));
}

void OutboundManager::build(const option::Options& config, const protocol::Registry& registry,
                            protocol::BuildContext& ctx) {
  // The tags point into `config`, which outlives the build (an entry without a tag uses its type).
  std::unordered_set<std::string_view> tags;
  const std::size_t count = config.outbounds.size() + config.endpoints.size() + 1;
  tags.reserve(count);
  {
    std::lock_guard lock(mu_);
    byTag_.reserve(byTag_.size() + count);
    list_.reserve(list_.size() + count);
    dependencies_.reserve(dependencies_.size() + count);
  }
  auto section = [&](const char* name, const auto& items, auto lookup) {
    using Item = std::decay_t<decltype(items[0])>;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // An entry without a tag is built under its type; only that one is copied.
      std::optional<Item> tagged;
      if (items[i].tag.empty()) {
        tagged = items[i];
        tagged->tag = tagged->type;
      }
      const Item& entry = tagged ? *tagged : items[i];
      std::string path = std::string(name) + "[" + std::to_string(i) + "]";
      const std::string& tag = items[i].tag.empty() ? items[i].type : items[i].tag;
      if (!tags.insert(tag).second) throw std::runtime_error(path + ": duplicate tag " + entry.tag);
      const auto* kind = lookup(entry.type);
      if (!kind) {
        throw std::runtime_error(path + " (" + entry.tag + "): protocol \"" + entry.type +
                                 "\" is not supported by this engine");
      }
      try {
        refuseUnused(entry, kind->used);
        add(kind->factory(entry, ctx), dependenciesOf(entry));
      } catch (const std::exception& x) {
        throw std::runtime_error(path + " (" + entry.tag + "): " + x.what());
      }
    }
  };
  section("outbounds", config.outbounds, [&](const std::string& t) { return registry.outbound(t); });
  section("endpoints", config.endpoints, [&](const std::string& t) { return registry.endpoint(t); });
  if (!tags.contains(option::kImplicitDirectTag)) {
    const auto* direct = registry.outbound("direct");
    if (!direct) throw std::runtime_error("outbounds: the engine has no direct outbound");
    option::Outbound entry{"direct", std::string(option::kImplicitDirectTag), option::DirectOutboundOptions{}};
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
    if (!e.tag.empty() && !tags.insert(e.tag).second) throw std::runtime_error(path + ": duplicate tag " + e.tag);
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
