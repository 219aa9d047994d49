// One poller shared by every listener of a watcher. The first listener starts it: it reads, emits
// the value when it differs from the last one passed on, waits for the pause, and reads again.
// Every listener receives the same values; one that arrives later first receives the last value.
// When the last listener leaves the polling stops, and the next listener (after the replay)
// starts it again. A reading that fails is passed on and ends the stream for good: later
// listeners receive that error and the end. Main loop thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"
#include "toolkit/async/stream.h"

namespace app::singbox {

template <class T>
class PolledWatch : public std::enable_shared_from_this<PolledWatch<T>> {
 public:
  using Read = std::function<tk::Future<T>()>;
  using Same = std::function<bool(const T&, const T&)>;

  // The shared stream; `clock` must outlive it.
  static tk::Stream<T> stream(Read read, tk::Duration pause, tk::Clock& clock, Same same) {
    auto hub = std::shared_ptr<PolledWatch>(
        new PolledWatch(std::move(read), pause, clock, std::move(same)));
    return tk::Stream<T>([hub](tk::detail::SinkPtr<T> sink) { return hub->attach(sink); });
  }

 private:
  struct Entry {
    tk::detail::SinkPtr<T> sink;
    std::optional<tk::detail::Event<T>> pendingReplay;  // not yet delivered to this listener
  };

  PolledWatch(Read read, tk::Duration pause, tk::Clock& clock, Same same)
      : read_(std::move(read)), same_(std::move(same)), pause_(pause), clock_(clock) {}

  std::function<void()> attach(tk::detail::SinkPtr<T> sink) {
    if (over_) {
      tk::post([sink, last = last_] {
        if (last) tk::detail::deliver(sink, *last);
        sink->done();
      });
      return [] {};
    }
    auto entry = std::make_shared<Entry>(Entry{sink, last_});
    entries_.push_back(entry);
    if (entry->pendingReplay) tk::post([entry] { flushReplay(*entry); });
    if (!polling_) {
      polling_ = true;
      readOnce(++run_);
    }
    // The subscription keeps the hub alive; the poller's callbacks only point back weakly.
    return [hub = this->shared_from_this(), entry] { hub->detach(entry); };
  }

  void detach(const std::shared_ptr<Entry>& entry) {
    std::erase(entries_, entry);
    if (!entries_.empty() || over_) return;
    polling_ = false;
    ++run_;  // a reading still under way is dropped
    timer_.cancel();
  }

  static void flushReplay(Entry& e) {
    if (auto r = std::exchange(e.pendingReplay, std::nullopt)) tk::detail::deliver(e.sink, *r);
  }

  void broadcast(const tk::detail::Event<T>& event) {
    last_ = event;
    auto current = entries_;
    for (auto& e : current) {
      flushReplay(*e);
      tk::detail::deliver(e->sink, event);
    }
  }

  void finish() {
    over_ = true;
    polling_ = false;
    auto current = std::exchange(entries_, {});
    for (auto& e : current) {
      flushReplay(*e);
      e->sink->done();
    }
  }

  void readOnce(std::uint64_t run) {
    tk::Future<T> reading;
    try {
      reading = read_();
    } catch (...) {
      reading = tk::makeErrorFuture<T>(std::current_exception());
    }
    std::weak_ptr<PolledWatch> weak = this->shared_from_this();
    reading.onComplete([weak, run](const tk::Future<T>& done) {
      auto hub = weak.lock();
      if (!hub || hub->run_ != run) return;
      if (auto error = done.error()) {
        hub->broadcast(tk::detail::Event<T>(error));
        hub->finish();
        return;
      }
      const T& value = done.value();
      if (!hub->passed_ || !hub->same_(*hub->passed_, value)) {
        hub->passed_ = value;
        hub->broadcast(tk::detail::Event<T>(value));
      }
      // The pause runs from the emission, so a busy core only spaces the readings further.
      hub->timer_.start(hub->clock_, hub->pause_, [weak, run] {
        auto h = weak.lock();
        if (h && h->run_ == run) h->readOnce(run);
      });
    });
  }

  Read read_;
  Same same_;
  tk::Duration pause_;
  tk::Clock& clock_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::optional<tk::detail::Event<T>> last_;
  std::optional<T> passed_;  // the last value passed on, for dropping repeats
  bool polling_ = false;
  bool over_ = false;
  std::uint64_t run_ = 0;
  tk::Timer timer_;
};

}  // namespace app::singbox
