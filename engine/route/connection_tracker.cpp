#include "engine/route/connection_tracker.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include <openssl/rand.h>

namespace engine::route {

namespace {

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A version-4 style UUID. The bits come from a per-process random key mixed with a counter,
// so a new connection costs no call into the random generator and no formatting pass.
std::string newId() {
  static const std::array<uint64_t, 2> key = [] {
    std::array<uint64_t, 2> k{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
      k = {0x9e3779b97f4a7c15ULL,
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    }
    return k;
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  uint64_t halves[2] = {mix64(key[0] + n), mix64(key[1] ^ mix64(n))};
  unsigned char b[16];
  std::memcpy(b, halves, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0f];
  }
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
