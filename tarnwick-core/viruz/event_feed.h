// An event feed: room for one pending record and a delivery thread that hands each record to the
// subscribers. Publishing never waits; a record that finds the slot taken is dropped. The delivery
// thread starts with the first subscriber, so a feed nobody listens to costs nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::viruz {

template <class Record>
class EventFeed {
 public:
  using Subscriber = std::function<void(const Record&)>;

  EventFeed() = default;
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;
  ~EventFeed() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  void Publish(Record record) {
    std::lock_guard lock(mu_);
    if (subscribers_.empty() || pending_) return;
    pending_ = std::move(record);
    cv_.notify_one();
  }

  void Subscribe(Subscriber s) {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(s));
    if (!worker_.joinable()) worker_ = std::thread([this] { deliver(); });
  }

 private:
  void deliver() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || pending_.has_value(); });
      if (closed_) return;
      Record r = std::move(*pending_);
      pending_.reset();
      auto subs = subscribers_;
      lock.unlock();
      for (auto& s : subs) s(r);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Record> pending_;
  std::vector<Subscriber> subscribers_;
  std::thread worker_;
  bool closed_ = false;
};

}  // namespace tarnwick::viruz
