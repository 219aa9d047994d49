// Asynchronous event streams on the GLib main loop.
//
// A `Stream<T>` delivers data events, error events and at most one done event to each listener.
// An error event does not end a stream; only done does. Events reach listeners from the main loop,
// never inside the call that produced them, and in the order they were produced.
//
// Kinds of streams:
//  - `Stream<T>::create(start)`: a cold stream; every listener runs `start` with its own
//    `Emitter`, and cancelling the subscription runs the function `start` returned.
//  - `StreamController<T>`: a hot broadcast stream fed by `add`/`addError`/`close`; listeners
//    see the events added after they subscribed; with `replayLast` a new listener first receives
//    the last event (value or error).
//  - `stream.shareReplay()`: one upstream subscription shared by every listener; see its comment.
//
// `listen` answers a `Subscription`, which cancels when it is destroyed. Streams, controllers and
// subscriptions are used on the main loop thread; only `Emitter` may also be used from others.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "toolkit/async/future.h"
#include "toolkit/async/main_loop.h"

namespace tk {

template <class T>
struct Observer {
  std::function<void(const T&)> onData;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onDone;
};

// Ownership of one listener's registration. Move-only; cancels on destruction.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  // Stops delivery at once: events already queued are dropped, done is not reported.
  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  bool active() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

// One listener as seen by a source: events pass synchronously; nothing passes once inactive.
template <class T>
struct Sink {
  Observer<T> observer;
  std::atomic<bool> active{true};

  explicit Sink(Observer<T> o) : observer(std::move(o)) {}
  void data(const T& v) {
    if (active && observer.onData) observer.onData(v);
  }
  void error(std::exception_ptr e) {
    if (active && observer.onError) observer.onError(std::move(e));
  }
  void done() {
    if (active.exchange(false) && observer.onDone) observer.onDone();
  }
};

template <class T>
using SinkPtr = std::shared_ptr<Sink<T>>;

// The last event of a replaying source.
template <class T>
using Event = std::variant<T, std::exception_ptr>;

template <class T>
void deliver(const SinkPtr<T>& sink, const Event<T>& e) {
  if (e.index() == 0) {
    sink->data(std::get<0>(e));
  } else {
    sink->error(std::get<1>(e));
  }
}

}  // namespace detail

// The producing end handed to a cold stream's start function. Thread-safe; every call is queued
// to the main loop, so events arrive in call order and never re-entrantly.
template <class T>
class Emitter {
 public:
  explicit Emitter(detail::SinkPtr<T> sink) : sink_(std::move(sink)) {}
  void add(T v) const {
    post([s = sink_, v = std::move(v)] { s->data(v); });
  }
  void addError(std::exception_ptr e) const {
    post([s = sink_, e] { s->error(e); });
  }
  template <class E>
  void fail(E e) const {
    addError(std::make_exception_ptr(std::move(e)));
  }
  void close() const {
    post([s = sink_] { s->done(); });
  }
  // True once the listener cancelled or the stream was closed.
  bool cancelled() const { return !sink_->active; }

 private:
  detail::SinkPtr<T> sink_;
};

template <class T>
class Stream {
 public:
  // Internal contract: delivers synchronously into the sink and answers the cancel function.
  using Attach = std::function<std::function<void()>(detail::SinkPtr<T>)>;

  Stream() = default;
  explicit Stream(Attach attach) : attach_(std::move(attach)) {}

  // A cold stream: `start` runs for every listener and answers what cancelling does (may be null).
  static Stream create(std::function<std::function<void()>(Emitter<T>)> start) {
    return Stream([start](detail::SinkPtr<T> sink) {
      auto onCancel = start(Emitter<T>(sink));
      return onCancel ? onCancel : std::function<void()>([] {});
    });
  }
  static Stream value(T v) {
    return create([v](Emitter<T> e) {
      e.add(v);
      e.close();
      return std::function<void()>();
    });
  }
  static Stream error(std::exception_ptr err) {
    return create([err](Emitter<T> e) {
      e.addError(err);
      e.close();
      return std::function<void()>();
    });
  }
  static Stream empty() {
    return create([](Emitter<T> e) {
      e.close();
      return std::function<void()>();
    });
  }
  // One event with the future's outcome, then done.
  static Stream fromFuture(Future<T> f) {
    return create([f](Emitter<T> e) {
      f.onComplete([e](const Future<T>& done) {
        if (auto err = done.error()) {
          e.addError(err);
        } else {
          e.add(done.value());
        }
        e.close();
      });
      return std::function<void()>();
    });
  }

  bool valid() const { return static_cast<bool>(attach_); }

  Subscription listen(Observer<T> observer) const {
    auto sink = std::make_shared<detail::Sink<T>>(std::move(observer));
    auto cancel = attach_(sink);
    return Subscription([sink, cancel] {
      if (sink->active.exchange(false) && cancel) cancel();
    });
  }
  Subscription listen(std::function<void(const T&)> onData,
                      std::function<void(std::exception_ptr)> onError = {},
                      std::function<void()> onDone = {}) const {
    return listen(Observer<T>{std::move(onData), std::move(onError), std::move(onDone)});
  }

  // Each value through `f`; a throw of `f` becomes an error event.
  template <class F>
  auto map(F f) const -> Stream<std::invoke_result_t<F&, const T&>> {
    using U = std::invoke_result_t<F&, const T&>;
    return pipe<U>([f](const T& v, detail::Sink<U>& down) mutable {
      try {
        down.data(f(v));
      } catch (...) {
        down.error(std::current_exception());
      }
    });
  }
  // Only the values for which `pred` holds; errors pass.
  template <class F>
  Stream where(F pred) const {
    return pipe<T>([pred](const T& v, detail::Sink<T>& down) mutable {
      if (pred(v)) down.data(v);
    });
  }
  // Drops each value equal (by `eq`) to the last value passed on; errors pass and change nothing.
  template <class Eq = std::equal_to<T>>
  Stream distinct(Eq eq = Eq()) const {
    auto up = *this;
    return Stream([up, eq](detail::SinkPtr<T> down) {
      auto last = std::make_shared<std::optional<T>>();
      return up.template pipeInto<T>(down, [last, eq](const T& v, detail::Sink<T>& d) mutable {
        if (*last && eq(**last, v)) return;
        *last = v;
        d.data(v);
      });
    });
  }

  // Shares one upstream subscription among all listeners. The upstream is subscribed when the
  // first listener arrives; every event goes to all current listeners; a later listener first
  // receives the last event (value or error). When the last listener cancels, the upstream is
  // cancelled and the shared stream is over for good: a listener arriving afterwards receives the
  // last event, if any, and then done, and nothing restarts the upstream.
  Stream shareReplay() const;

  // The first value; fails with the first error, or with StateError when done comes first.
  Future<T> first() const {
    Promise<T> p;
    auto holder = std::make_shared<Subscription>();
    *holder = listen(
        [p, holder](const T& v) {
          p.setValue(v);
          post([holder] { holder->cancel(); });
        },
        [p, holder](std::exception_ptr e) {
          p.setError(e);
          post([holder] { holder->cancel(); });
        },
        [p, holder] {
          p.fail(StateError("stream ended without a value"));
          post([holder] { holder->cancel(); });
        });
    return p.future();
  }

 private:
  template <class U>
  friend class Stream;

  // Subscribes upstream with a sink that hands values to `onValue` and passes errors and done.
  template <class U, class F>
  std::function<void()> pipeInto(detail::SinkPtr<U> down, F onValue) const {
    auto mid = std::make_shared<detail::Sink<T>>(Observer<T>{
        [down, onValue](const T& v) mutable { onValue(v, *down); },
        [down](std::exception_ptr e) { down->error(std::move(e)); }, [down] { down->done(); }});
    auto cancelUp = attach_(mid);
    return [mid, cancelUp] {
      if (mid->active.exchange(false) && cancelUp) cancelUp();
    };
  }
  template <class U, class F>
  Stream<U> pipe(F onValue) const {
    auto up = *this;
    return Stream<U>(
        [up, onValue](detail::SinkPtr<U> down) { return up.template pipeInto<U>(down, onValue); });
  }

  Attach attach_;
};

// A hot broadcast stream. With `replayLast`, a new listener first receives the last event.
// After `close`, new listeners receive the replayed event (if any) and done.
template <class T>
class StreamController {
 public:
  struct Options {
    bool replayLast = false;
    std::function<void()> onListen{};  // the first listener arrived
    std::function<void()> onCancel{};  // the last listener left
  };

  StreamController() : StreamController(Options{}) {}
  explicit StreamController(Options options) : s_(std::make_shared<State>()) {
    s_->options = std::move(options);
  }

  Stream<T> stream() const {
    auto s = s_;
    return Stream<T>([s](detail::SinkPtr<T> sink) -> std::function<void()> {
      std::optional<detail::Event<T>> replay;
      if (s->options.replayLast) replay = s->last;
      if (replay || s->closed) {
        post([sink, replay, closed = s->closed] {
          if (replay) detail::deliver(sink, *replay);
          if (closed) sink->done();
        });
      }
      if (s->closed) return [] {};
      s->sinks.push_back(sink);
      if (s->sinks.size() == 1 && s->options.onListen) s->options.onListen();
      std::weak_ptr<State> weak = s;
      return [weak, sink] {
        auto st = weak.lock();
        if (!st) return;
        std::erase(st->sinks, sink);
        if (st->sinks.empty() && !st->closed && st->options.onCancel) st->options.onCancel();
      };
    });
  }

  void add(T v) {
    if (s_->closed) throw StateError("add after close");
    if (s_->options.replayLast) s_->last = detail::Event<T>(v);
    post([sinks = s_->sinks, v = std::move(v)] {
      for (auto& sink : sinks) sink->data(v);
    });
  }
  void addError(std::exception_ptr e) {
    if (s_->closed) throw StateError("addError after close");
    if (s_->options.replayLast) s_->last = detail::Event<T>(e);
    post([sinks = s_->sinks, e] {
      for (auto& sink : sinks) sink->error(e);
    });
  }
  void close() {
    if (s_->closed) return;
    s_->closed = true;
    post([sinks = std::exchange(s_->sinks, {})] {
      for (auto& sink : sinks) sink->done();
    });
  }

  bool hasListener() const { return !s_->sinks.empty(); }
  bool isClosed() const { return s_->closed; }
  // The last value added (with replayLast), if the last event was a value.
  std::optional<T> lastValue() const {
    if (s_->last && s_->last->index() == 0) return std::get<0>(*s_->last);
    return std::nullopt;
  }

 private:
  struct State {
    Options options;
    std::vector<detail::SinkPtr<T>> sinks;
    std::optional<detail::Event<T>> last;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

template <class T>
Stream<T> Stream<T>::shareReplay() const {
  struct Entry {
    detail::SinkPtr<T> sink;
    std::optional<detail::Event<T>> pendingReplay;  // not yet delivered to this listener
  };
  struct Hub {
    Stream<T> upstream;
    std::vector<std::shared_ptr<Entry>> entries;
    std::optional<detail::Event<T>> last;
    std::function<void()> cancelUpstream;
    bool started = false;
    bool over = false;

    // A replay still owed to a listener goes out before any newer event.
    static void flushReplay(Entry& e) {
      if (auto r = std::exchange(e.pendingReplay, std::nullopt)) detail::deliver(e.sink, *r);
    }
    void broadcast(const detail::Event<T>& ev) {
      last = ev;
      auto current = entries;
      for (auto& e : current) {
        flushReplay(*e);
        detail::deliver(e->sink, ev);
      }
    }
    void finish() {
      over = true;
      auto current = std::exchange(entries, {});
      for (auto& e : current) {
        flushReplay(*e);
        e->sink->done();
      }
    }
  };
  auto hub = std::make_shared<Hub>();
  hub->upstream = *this;
  return Stream<T>([hub](detail::SinkPtr<T> sink) -> std::function<void()> {
    if (hub->over) {
      post([sink, last = hub->last] {
        if (last) detail::deliver(sink, *last);
        sink->done();
      });
      return [] {};
    }
    auto entry = std::make_shared<Entry>(Entry{sink, hub->last});
    hub->entries.push_back(entry);
    if (entry->pendingReplay) {
      post([entry] { Hub::flushReplay(*entry); });
    }
    if (!hub->started) {
      hub->started = true;
      std::weak_ptr<Hub> weak = hub;
      auto relay =
          std::make_shared<detail::Sink<T>>(Observer<T>{[weak](const T& v) {
                                                          if (auto h = weak.lock())
                                                            h->broadcast(detail::Event<T>(v));
                                                        },
                                                        [weak](std::exception_ptr e) {
                                                          if (auto h = weak.lock())
                                                            h->broadcast(detail::Event<T>(e));
                                                        },
                                                        [weak] {
                                                          if (auto h = weak.lock()) h->finish();
                                                        }});
      auto cancel = hub->upstream.attach_(relay);
      hub->cancelUpstream = [relay, cancel] {
        if (relay->active.exchange(false) && cancel) cancel();
      };
    }
    // The subscription keeps the hub alive; the upstream relay only points back weakly.
    return [h = hub, entry] {
      std::erase(h->entries, entry);
      if (h->entries.empty() && !h->over) {
        h->over = true;
        if (auto c = std::exchange(h->cancelUpstream, nullptr)) c();
      }
    };
  });
}

// A cold stream that emits 1, 2, 3, ... every `interval` on `clock`, starting one interval after
// it is listened to, until the subscription is cancelled. `clock` must outlive the subscription.
inline Stream<std::uint64_t> periodic(Duration interval, Clock& clock = Clock::system()) {
  return Stream<std::uint64_t>::create([interval, &clock](Emitter<std::uint64_t> e) {
    struct Ticker {
      Timer timer;
      std::uint64_t count = 0;
    };
    auto ticker = std::make_shared<Ticker>();
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<Ticker> weak = ticker;
    std::weak_ptr<std::function<void()>> weakTick = tick;
    *tick = [weak, weakTick, e, interval, &clock] {
      auto t = weak.lock();
      auto next = weakTick.lock();
      if (!t || !next) return;
      e.add(++t->count);
      t->timer.start(clock, interval, *next);
    };
    ticker->timer.start(clock, interval, *tick);
    // The cancel function owns the ticker; dropping it stops the timer.
    return std::function<void()>([ticker, tick]() mutable {
      ticker->timer.cancel();
      ticker.reset();
      tick.reset();
    });
  });
}

}  // namespace tk
