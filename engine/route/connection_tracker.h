// Connection tracking: every relayed connection is listed here while it lives, with its metadata,
// outbound chain and byte counters; the totals of the instance and the per-outbound counters grow
// with it. Entries can be interrupted from any thread (the API's close, a selector switch, close
// of the instance). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/metadata.h"

namespace engine::route {

struct ByteCounter {
  std::atomic<uint64_t> upload{0};
  std::atomic<uint64_t> download{0};
};

struct TrackedConnection {
  std::string id;  // unique text id (UUID form)
  adapter::Metadata metadata;
  std::vector<std::string> chain;  // outbound tags, the chosen one first, the one dialled last
  std::chrono::system_clock::time_point start;
  ByteCounter bytes;
  // Closes the connection's streams; posted to their executor, safe to call more than once.
  std::function<void()> interrupt;
  std::vector<ByteCounter*> chainCounters;  // the chain's per-outbound counters (tracker-owned)
};

class ConnectionTracker {
 public:
  // Registers a connection; it stays listed until the returned handle's last copy is released.
  std::shared_ptr<TrackedConnection> add(adapter::Metadata metadata, std::vector<std::string> chain,
                                         std::function<void()> interrupt);

  std::vector<std::shared_ptr<TrackedConnection>> list() const;
  std::size_t count() const;
  // Interrupts one connection by id; false when it is not listed.
  bool close(const std::string& id);
  void closeAll();
  // Interrupts every connection whose chain contains `tag`.
  void closeThrough(const std::string& tag);

  // Adds to the connection, its outbounds' counters and the totals at once.
  void addUpload(TrackedConnection& c, uint64_t n);
  void addDownload(TrackedConnection& c, uint64_t n);

  uint64_t uploadTotal() const { return totals_.upload.load(std::memory_order_relaxed); }
  uint64_t downloadTotal() const { return totals_.download.load(std::memory_order_relaxed); }
  // Bytes moved through the outbound `tag` (as any link of a chain) since the instance started.
  std::pair<uint64_t, uint64_t> outboundTotals(const std::string& tag) const;

 private:
  void remove(const std::string& id);
  ByteCounter& counterFor(const std::string& tag);

  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<TrackedConnection>> live_;
  std::map<std::string, std::unique_ptr<ByteCounter>> perOutbound_;
  ByteCounter totals_;
};

}  // namespace engine::route
