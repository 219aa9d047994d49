// Something that tells listeners "I changed" without saying what: the router's refresh signal and
// its own change signal. `ChangeNotifier` is the plain implementation; a listener may add or
// remove listeners (itself included) while being notified. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tk::router {

class Listenable {
 public:
  using ListenerId = std::uint64_t;  // 0 is never a valid id
  virtual ~Listenable() = default;
  virtual ListenerId addListener(std::function<void()> listener) = 0;
  virtual void removeListener(ListenerId id) = 0;
};

class ChangeNotifier : public Listenable {
 public:
  ListenerId addListener(std::function<void()> listener) override {
    entries_.push_back({++lastId_, std::move(listener)});
    return lastId_;
  }

  void removeListener(ListenerId id) override {
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }

  void notifyListeners() {
    const auto snapshot = entries_;
    for (const Entry& e : snapshot) {
      const bool present = std::any_of(entries_.begin(), entries_.end(),
                                       [&](const Entry& now) { return now.id == e.id; });
      if (present) e.listener();
    }
  }

  bool hasListeners() const { return !entries_.empty(); }

 private:
  struct Entry {
    ListenerId id;
    std::function<void()> listener;
  };
  std::vector<Entry> entries_;
  ListenerId lastId_ = 0;
};

}  // namespace tk::router
