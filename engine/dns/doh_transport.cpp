// DNS over HTTPS on connections kept open between queries. The TLS handshake's protocol decides
// how a connection is used: an HTTP/2 session carries many queries at once as separate streams
// (up to the server's limit of concurrent streams, beyond that another session opens, up to
// kMaxSessions); an HTTP/1.1 connection carries one query at a time and waits among a few idle
// ones for the next. A connection with nothing in flight closes after the idle time-out.
//
// Ownership: no connection is owned by the pool, which may outlive the instance's I/O context.
// A connection in use belongs to the query's coroutine, an idle HTTP/1.1 connection to its idle
// timer's callback, an HTTP/2 session to its own reader and writer; the pool only finds them.
#include "engine/exec/coro_warnings.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/exec/async.h"
#include "engine/dns/channel.h"
#include "engine/dns/doh_http1.h"
#include "engine/dns/doh_http2.h"
#include "engine/dns/pending_dial.h"
#include "engine/dns/transport.h"
#include "engine/dns/transport_support.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxSessions = 4;         // HTTP/2 connections to one server
constexpr std::size_t kMaxIdleConnections = 4;  // HTTP/1.1 connections kept for later queries

struct Http1Connection {
  explicit Http1Connection(adapter::StreamPtr s) : stream(std::move(s)), reader(*stream) {}
  adapter::StreamPtr stream;
  adapter::StreamReader reader;  // what it read ahead belongs to the next answer
};

// A connection with nothing in flight: its idle timer's callback owns this, and with it the
// HTTP/1.1 connection (an HTTP/2 session owns itself). The timer is cancelled when a query takes
// the connection.
struct Idle {
  std::unique_ptr<adapter::Clock::Timer> timer;
  std::shared_ptr<Http1Connection> http1;
};

struct Http2Entry {
  std::weak_ptr<transport::H2Session> session;
  std::size_t active = 0;    // streams in flight
  std::weak_ptr<Idle> idle;  // set while `active` is 0
  // A stream on it timed out, so the connection may be dead: it takes no new streams and closes
  // once those in flight are over.
  bool retired = false;
};

// A connection a query holds, being dialed, starting its HTTP/2 session or carrying an HTTP/1.1
// exchange: the pool does not own it, but its close() ends it, on the query's executor (the
// session's strand while it starts), where the connection's layers are used (`stream` and
// `closed` are touched there only).
struct InUse {
  asio::any_io_executor ex;
  adapter::Stream* stream = nullptr;  // its outermost layer so far; null once the query let go
  bool closed = false;                // the pool closed while the query held it
};

class HttpsTransport final : public Transport {
 public:
  HttpsTransport(RemoteServer s, TlsClientPtr tls, HttpsOptions options)
      : s_(std::move(s)),
        tls_(std::move(tls)),
        idleTimeout_(options.idleTimeout),
        clock_(options.clock ? *options.clock : adapter::systemClock()),
        state_(std::make_shared<State>()) {
    request_.host = s_.address.domain.empty() ? s_.address.toString() : s_.address.domain;
    request_.path = options.path.empty() ? "/dns-query" : std::move(options.path);
    request_.headers = std::move(options.headers);
  }
  ~HttpsTransport() override { close(); }

  Task<Message> exchange(const Message& q0) override {
    // DNS over HTTPS uses id 0 so answers cache well; the caller's id is put back.
    Message q = q0;
    q.id = 0;
    DohRequest rq = request_;
    rq.body = serializeMessage(q);
    std::string answer = co_await ask(rq);
    Message m = checkAnswer(s_, q, answer);
    m.id = q0.id;
    co_return m;
  }

  void close() noexcept override {
    std::vector<std::shared_ptr<transport::H2Session>> sessions;
    std::vector<std::shared_ptr<Idle>> idle;
    std::vector<std::shared_ptr<InUse>> inUse;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      // The queries waiting for a dial go now: the dial may never end (its own look-ups can
      // wait for it), and they would fail on the closed pool anyway.
      if (auto d = state_->dialing.lock()) wakeLocked(*d);
      for (auto& e : state_->sessions) {
        if (auto s = e->session.lock()) sessions.push_back(std::move(s));
        if (auto w = e->idle.lock()) idle.push_back(std::move(w));
      }
      for (auto& weak : state_->idle)
        if (auto w = weak.lock()) idle.push_back(std::move(w));
      for (auto& weak : state_->inUse)
        if (auto u = weak.lock()) inUse.push_back(std::move(u));
      state_->sessions.clear();
      state_->idle.clear();
      state_->inUse.clear();
    }
    for (auto& u : inUse) {
      asio::post(u->ex, [u] {
        u->closed = true;
        if (u->stream) u->stream->close();
      });
    }
    for (auto& w : idle) {
      if (w->timer) w->timer->cancel();
      if (w->http1) w->http1->stream->close();
    }
    for (auto& s : sessions) s->close();
  }

 private:
  enum class Protocol { kUnknown, kHttp2, kHttp1 };
  // Everything the pool knows, shared with the idle timers' callbacks (which may outlive it).
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<Http2Entry>> sessions;
    std::vector<std::weak_ptr<Idle>> idle;  // idle HTTP/1.1 connections, the newest last
    // A connection being opened while the server's protocol is not known to be HTTP/1.1: other
    // queries wait for it rather than open their own, as it may be a session they can share.
    std::weak_ptr<PendingDial> dialing;
    std::vector<std::weak_ptr<InUse>> inUse;
    Protocol protocol = Protocol::kUnknown;  // what the last connection agreed on
    bool closed = false;
  };

  // What a query goes on with.
  struct Pick {
    std::shared_ptr<Http2Entry> entry;  // a stream on this session
    std::shared_ptr<transport::H2Session> session;
    std::shared_ptr<Http1Connection> http1;  // or this idle HTTP/1.1 connection
    std::shared_ptr<PendingDial> wait;       // or wait for this dial, then pick again
    std::shared_ptr<PendingDial> dial;       // or open a connection (others may wait for it)
  };

  std::chrono::milliseconds left(SteadyClock::time_point until) const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    return std::max(d, std::chrono::milliseconds(1));
  }

  // Under state_->mu: a session with room for one more stream, an idle connection, a dial to
  // wait for, or the task to dial.
  Pick pickLocked(bool fresh, std::vector<std::shared_ptr<Idle>>& stopIdle) {
    State& st = *state_;
    Pick p;
    std::shared_ptr<Http2Entry> leastBusy;
    std::shared_ptr<transport::H2Session> leastBusySession;
    std::size_t open = 0;
    for (auto it = st.sessions.begin(); it != st.sessions.end();) {
      auto s = (*it)->session.lock();
      if (!s || !s->acceptsStreams() || (*it)->retired) {
        it = st.sessions.erase(it);
        continue;
      }
      ++open;
      Http2Entry& e = **it;
      if (!p.entry && e.active < s->maxConcurrentStreams()) p.entry = *it, p.session = s;
      if (!leastBusy || e.active < leastBusy->active) leastBusy = *it, leastBusySession = s;
      ++it;
    }
    if (!p.entry && open >= kMaxSessions) {
      // Every session is full: the stream waits in the least busy one for a free slot.
      p.entry = std::move(leastBusy);
      p.session = std::move(leastBusySession);
    }
    if (p.entry) {
      if (p.entry->active++ == 0) {
        if (auto w = p.entry->idle.lock()) stopIdle.push_back(std::move(w));
        p.entry->idle.reset();
      }
      return p;
    }
    if (auto d = st.dialing.lock()) {
      p.wait = std::move(d);
      return p;
    }
    while (!fresh && !st.idle.empty()) {
      auto w = st.idle.back().lock();
      st.idle.pop_back();
      if (!w) continue;
      p.http1 = w->http1;
      stopIdle.push_back(std::move(w));
      return p;
    }
    p.dial = std::make_shared<PendingDial>();
    if (st.protocol != Protocol::kHttp1) st.dialing = p.dial;
    return p;
  }

  // The dial `d` is over: with `entry` (an HTTP/2 session) or an HTTP/1.1 connection, or with
  // `error`. Wakes the queries waiting for it. False when the transport was closed meanwhile:
  // the caller closes what it opened.
  bool finishDial(PendingDial& d, const std::shared_ptr<Http2Entry>& entry,
                  const std::string& error) {
    std::lock_guard lock(state_->mu);
    if (state_->dialing.lock().get() == &d) state_->dialing.reset();
    if (error.empty()) state_->protocol = entry ? Protocol::kHttp2 : Protocol::kHttp1;
    if (entry && !state_->closed) state_->sessions.push_back(entry);
    d.done = true;
    d.error = error;
    wakeLocked(d);
    return !state_->closed;
  }

  // A stream of `e` ended: with the last one the session starts its idle time-out.
  void releaseStream(const std::shared_ptr<Http2Entry>& e,
                     const std::shared_ptr<transport::H2Session>& session) {
    bool closeIt = false;
    {
      std::lock_guard lock(state_->mu);
      if (--e->active > 0) return;
      if (state_->closed || e->retired) {
        closeIt = true;
      } else if (session->acceptsStreams()) {
        auto idle = std::make_shared<Idle>();
        e->idle = idle;
        std::weak_ptr<State> weakState = state_;
        std::weak_ptr<Http2Entry> weakEntry = e;
        std::weak_ptr<transport::H2Session> weakSession = session;
        idle->timer = clock_.startTimer(
            session->executor(), idleTimeout_, [idle, weakState, weakEntry, weakSession]() mutable {
              auto keep = std::move(idle);  // the callback's hold ends with it
              auto st = weakState.lock();
              auto entry = weakEntry.lock();
              if (st && entry) {
                std::lock_guard lock(st->mu);
                if (entry->idle.lock() != keep) return;  // taken meanwhile
                std::erase(st->sessions, entry);
              }
              if (auto s = weakSession.lock()) s->close();
            });
      } else {
        closeIt = true;  // it went away: nothing more will come on it
      }
    }
    if (closeIt) session->close();
  }

  // An HTTP/1.1 connection whose answer left it reusable waits for the next query.
  void keepIdle(std::shared_ptr<Http1Connection> c, const asio::any_io_executor& ex) {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->idle, [](const auto& w) { return w.expired(); });
    if (state_->closed || state_->idle.size() >= kMaxIdleConnections) {
      c->stream->close();
      return;
    }
    auto idle = std::make_shared<Idle>();
    idle->http1 = std::move(c);
    std::weak_ptr<State> weakState = state_;
    idle->timer = clock_.startTimer(ex, idleTimeout_, [idle, weakState]() mutable {
      auto keep = std::move(idle);
      if (auto st = weakState.lock()) {
        std::lock_guard lock(st->mu);
        auto it = std::find_if(st->idle.begin(), st->idle.end(),
                               [&](const auto& w) { return w.lock() == keep; });
        if (it == st->idle.end()) return;  // taken meanwhile
        st->idle.erase(it);
      }
      keep->http1->stream->close();
    });
    state_->idle.push_back(idle);
  }

  // Registers a connection the calling query (on `ex`) is about to hold; throws once the
  // transport is closed. The query clears `stream` before it lets go of the connection.
  std::shared_ptr<InUse> holding(const asio::any_io_executor& ex) {
    auto use = std::make_shared<InUse>();
    use->ex = ex;
    std::lock_guard lock(state_->mu);
    if (state_->closed) throw serverError(s_, "closed");
    std::erase_if(state_->inUse, [](const auto& w) { return w.expired(); });
    state_->inUse.push_back(use);
    return use;
  }

  struct Dialed {
    adapter::StreamPtr stream;
    std::string alpn;
  };

  // Dials through the server's dialer and adds TLS, within `timeout`.
  Task<Dialed> connect(std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto use = holding(ex);
    adapter::Deadline deadline(ex, timeout, [use] {
      if (use->stream) use->stream->close();
    });
    try {
      auto to = co_await serverTarget(s_);
      adapter::Metadata md;
      md.destination = to;
      auto st = co_await s_.dialer->dialTcp(to, md);
      use->stream = st.get();
      if (use->closed) st->close();  // closed while the dial ran: the handshake fails at once
      Dialed d;
      if (tls_) {
        auto secured = co_await tls_->connect(std::move(st), hostText(s_));
        use->stream = secured.stream.get();
        d.alpn = std::move(secured.alpn);
        st = std::move(secured.stream);
      }
      use->stream = nullptr;
      deadline.cancel();
      if (deadline.expired()) throw std::runtime_error("timed out");
      if (use->closed) throw std::runtime_error("closed");
      d.stream = std::move(st);
      co_return d;
    } catch (...) {
      use->stream = nullptr;
      if (use->closed && !deadline.expired()) throw serverError(s_, "closed");
      throw currentServerError(s_, deadline.expired());
    }
  }

  // A session on the stream, once the server's limits are known, within `timeout`. Runs on the
  // session's strand, which `use` names: the pool's close ends the stream there until the
  // session is known to the pool.
  static Task<std::shared_ptr<transport::H2Session>> startSession(adapter::StreamPtr stream,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::shared_ptr<InUse> use) {
    if (use->closed) throw std::runtime_error("closed");
    use->stream = stream.get();
    std::shared_ptr<transport::H2Session> session;
    try {
      session = co_await transport::H2Session::start(std::move(stream));
    } catch (...) {
      use->stream = nullptr;
      throw;
    }
    adapter::Deadline deadline(session->executor(), timeout, [session] { session->close(); });
    co_await session->serverSettings();
    use->stream = nullptr;  // from here the session is closed as the pool's
    deadline.cancel();
    if (deadline.expired()) throw std::runtime_error("timed out");
    if (use->closed) throw std::runtime_error("closed");
    if (session->failed()) throw std::runtime_error(session->error());
    co_return session;
  }

  // One query, from picking a connection to the answer body; errors name the server.
  Task<std::string> ask(const DohRequest& rq) {
    auto ex = co_await asio::this_coro::executor;
    const auto until = SteadyClock::now() + s_.timeout;
    bool retried = false, fresh = false;
    for (;;) {
      Pick p;
      {
        std::vector<std::shared_ptr<Idle>> stopIdle;
        std::unique_lock lock(state_->mu);
        if (state_->closed) throw serverError(s_, "closed");
        p = pickLocked(fresh, stopIdle);
        if (p.wait) {
          const bool woken = co_await parkOnDial(lock, *p.wait, until);
          if (!woken) throw serverError(s_, "timed out");
          if (!p.wait->error.empty()) throw std::runtime_error(p.wait->error);
          continue;
        }
        lock.unlock();
        for (auto& w : stopIdle)
          if (w->timer) w->timer->cancel();
      }
      bool reused = !p.dial;
      if (p.dial) {
        Dialed d;
        try {
          d = co_await connect(left(until));
        } catch (const std::exception& e) {
          finishDial(*p.dial, nullptr, e.what());
          throw;
        }
        if (d.alpn == "h2") {
          try {
            auto strand = asio::make_strand(ex);
            auto use = holding(strand);
            p.session = co_await asio::co_spawn(
                strand, startSession(std::move(d.stream), left(until), std::move(use)),
                asio::use_awaitable);
          } catch (...) {
            auto err = currentServerError(s_, false);
            finishDial(*p.dial, nullptr, err.what());
            throw err;
          }
          p.entry = std::make_shared<Http2Entry>();
          p.entry->session = p.session;
          p.entry->active = 1;
        } else {
          p.http1 = std::make_shared<Http1Connection>(std::move(d.stream));
        }
        if (!finishDial(*p.dial, p.entry, {})) {
          if (p.session) p.session->close();
          if (p.http1) p.http1->stream->close();
          throw serverError(s_, "closed");
        }
      }
      if (p.entry) {
        DohStreamFailure how = DohStreamFailure::kOther;
        std::optional<std::runtime_error> failure;
        std::string body;
        try {
          body = co_await dohExchangeHttp2(p.session, rq, left(until), how);
        } catch (...) {
          failure = currentServerError(s_, false);
        }
        if (how == DohStreamFailure::kTimedOut) {
          std::lock_guard lock(state_->mu);
          p.entry->retired = true;
        }
        releaseStream(p.entry, p.session);
        if (!failure) co_return body;
        // A stream the server did not process goes once more, on a session that takes it.
        if (how == DohStreamFailure::kRefused && !retried) {
          retried = true;
          continue;
        }
        throw *failure;
      }
      auto c = std::move(p.http1);
      std::shared_ptr<InUse> use;
      try {
        use = holding(ex);
      } catch (...) {
        c->stream->close();
        throw;
      }
      use->stream = c->stream.get();
      adapter::Deadline deadline(ex, left(until), [c] { c->stream->close(); });
      bool answered = false;
      std::optional<std::runtime_error> failure;
      DohHttp1Answer a;
      try {
        a = co_await dohExchangeHttp1(*c->stream, c->reader, rq, answered);
      } catch (...) {
        failure = currentServerError(s_, deadline.expired());
      }
      use->stream = nullptr;
      deadline.cancel();
      if (!failure && a.keepsConnection && !deadline.expired()) {
        keepIdle(std::move(c), ex);
      } else {
        c->stream->close();
      }
      if (!failure) co_return std::move(a.body);
      if (use->closed) throw serverError(s_, "closed");
      // A kept-open connection the server had closed meanwhile: once more on a new one.
      if (reused && !answered && !retried && !deadline.expired()) {
        retried = fresh = true;
        continue;
      }
      throw *failure;
    }
  }

  RemoteServer s_;
  TlsClientPtr tls_;
  DohRequest request_;
  std::chrono::milliseconds idleTimeout_;
  const adapter::Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace

TransportPtr makeHttpsTransport(RemoteServer s, TlsClientPtr tls, HttpsOptions options) {
  return std::make_shared<HttpsTransport>(std::move(s), std::move(tls), std::move(options));
}

}  // namespace engine::dns
