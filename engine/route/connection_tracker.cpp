#include "engine/route/connection_tracker.h"

#include <cstdio>
#include <cstring>

#include <openssl/rand.h>

namespace engine::route {

namespace {

std::string newId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    static std::atomic<uint64_t> fallback{0};
    uint64_t v = ++fallback;
    std::memcpy(b, &v, sizeof v);
    std::memset(b + 8, 0, 8);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace

std::shared_ptr<TrackedConnection> ConnectionTracker::add(adapter::Metadata metadata,
                                                          std::vector<std::string> chain,
                                                          std::function<void()> interrupt) {
  auto* raw = new TrackedConnection;
  raw->id = newId();
  raw->metadata = std::move(metadata);
  raw->chain = std::move(chain);
  raw->start = std::chrono::system_clock::now();
  raw->interrupt = std::move(interrupt);
  // The handle unlists the connection when its last copy goes.
  std::shared_ptr<TrackedConnection> handle(raw, [this](TrackedConnection* c) {
    remove(c->id);
    delete c;
  });
  std::lock_guard lock(mu_);
  for (const auto& tag : handle->chain) handle->chainCounters.push_back(&counterFor(tag));
  live_[handle->id] = handle;
  return handle;
}

void ConnectionTracker::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

ByteCounter& ConnectionTracker::counterFor(const std::string& tag) {
  auto& slot = perOutbound_[tag];
  if (!slot) slot = std::make_unique<ByteCounter>();
  return *slot;
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTracker::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TrackedConnection>> out;
  for (const auto& [_, weak] : live_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

std::size_t ConnectionTracker::count() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

bool ConnectionTracker::close(const std::string& id) {
  std::shared_ptr<TrackedConnection> c;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    c = it->second.lock();
  }
  if (!c) return false;
  if (c->interrupt) c->interrupt();
  return true;
}

void ConnectionTracker::closeAll() {
  for (auto& c : list()) {
    if (c->interrupt) c->interrupt();
  }
}

void ConnectionTracker::closeThrough(const std::string& tag) {
  for (auto& c : list()) {
    for (const auto& t : c->chain) {
      if (t == tag) {
        if (c->interrupt) c->interrupt();
        break;
      }
    }
  }
}

void ConnectionTracker::addUpload(TrackedConnection& c, uint64_t n) {
  c.bytes.upload.fetch_add(n, std::memory_order_relaxed);
  totals_.upload.fetch_add(n, std::memory_order_relaxed);
  for (auto* k : c.chainCounters) k->upload.fetch_add(n, std::memory_order_relaxed);
}

void ConnectionTracker::addDownload(TrackedConnection& c, uint64_t n) {
  c.bytes.download.fetch_add(n, std::memory_order_relaxed);
  totals_.download.fetch_add(n, std::memory_order_relaxed);
  for (auto* k : c.chainCounters) k->download.fetch_add(n, std::memory_order_relaxed);
}

std::pair<uint64_t, uint64_t> ConnectionTracker::outboundTotals(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = perOutbound_.find(tag);
  if (it == perOutbound_.end()) return {0, 0};
  return {it->second->upload.load(), it->second->download.load()};
}

}  // namespace engine::route
