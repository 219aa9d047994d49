// An observable setting: the current value of one `PreferencesEntry`, read when the notifier is
// made, changed only through `update`, `updateRaw` and `reset`, with listeners told of every
// change. `possibleValues` lists what a chooser may offer. Main loop thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/preferences/preferences_entry.h"

namespace app::core::preferences {

template <class T, class P = T>
class PreferencesNotifier {
 public:
  using Listener = std::function<void(const T&)>;

  PreferencesNotifier(PreferencesEntry<T, P> entry,
                      std::optional<std::vector<T>> possibleValues = {})
      : entry_(std::move(entry)),
        possibleValues_(std::move(possibleValues)),
        state_(entry_.read()) {}

  const T& state() const { return state_; }
  const std::optional<std::vector<T>>& possibleValues() const { return possibleValues_; }
  const PreferencesEntry<T, P>& entry() const { return entry_; }

  // Writes through the entry; the state follows only when the write succeeded.
  bool update(const T& value) {
    if (!entry_.write(value)) return false;
    setState(value);
    return true;
  }
  bool updateRaw(const P& stored) {
    auto value = entry_.writeRaw(stored);
    if (!value) return false;
    setState(*value);
    return true;
  }
  // Removes the key and reads the state afresh (the default, the key being gone).
  void reset() {
    entry_.remove();
    setState(entry_.read());
  }
  P raw() const { return entry_.toStored(state_); }

  int addListener(Listener listener) {
    listeners_.emplace(next_, std::move(listener));
    return next_++;
  }
  void removeListener(int id) { listeners_.erase(id); }

 private:
  void setState(T value) {
    const bool changed = !(value == state_);
    state_ = std::move(value);
    if (!changed) return;
    auto listeners = listeners_;
    for (auto& [id, l] : listeners) l(state_);
  }

  PreferencesEntry<T, P> entry_;
  std::optional<std::vector<T>> possibleValues_;
  T state_;
  std::map<int, Listener> listeners_;
  int next_ = 0;
};

}  // namespace app::core::preferences
