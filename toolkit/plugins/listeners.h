// A list of change callbacks with handles, for plug-ins that report changes to the app. A callback
// may remove itself (or others) while being called. Main thread only.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tk::plugins {

class Listeners {
 public:
  using Handle = int;

  Handle add(std::function<void()> callback) {
    entries_.push_back({++last_, std::move(callback)});
    return last_;
  }

  void remove(Handle handle) {
    std::erase_if(entries_, [handle](const Entry& e) { return e.handle == handle; });
  }

  void notify() {
    // Work on a copy so callbacks can add or remove listeners; a removed one is not called.
    const auto snapshot = entries_;
    for (const Entry& e : snapshot) {
      bool stillThere = false;
      for (const Entry& now : entries_) stillThere = stillThere || now.handle == e.handle;
      if (stillThere) e.callback();
    }
  }

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Handle handle;
    std::function<void()> callback;
  };
  std::vector<Entry> entries_;
  Handle last_ = 0;
};

}  // namespace tk::plugins
