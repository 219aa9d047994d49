#include "engine/exec/coro_warnings.h"
#include "engine/dns/channel.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "engine/exec/async.h"
#include "engine/exec/send_burst.h"
#include "engine/exec/serial_executor.h"
#include "engine/wire/stream_reader.h"
#include "engine/dns/transport.h"
#include "engine/netstack/packet_io.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;
using SteadyClock = std::chrono::steady_clock;

uint16_t randomMessageId() {
  thread_local uint16_t batch[256];
  thread_local std::size_t left = 0;
  if (left == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(batch), sizeof batch) != 1)
      throw std::runtime_error("dns: the random generator failed");
    left = std::size(batch);
  }
  return batch[--left];
}

std::runtime_error serverError(const RemoteServer& s, const std::string& what) {
  return std::runtime_error("dns server " + s.tag + " (" + s.address.toString() + "): " + what);
}

Task<adapter::Socksaddr> serverTarget(const RemoteServer& s) {
  if (!s.address.isDomain() || !s.resolve) co_return s.address;
  auto addrs = co_await s.resolve(s.address.domain);
  if (addrs.empty()) throw serverError(s, "its host name has no address");
  adapter::Socksaddr a = s.address;
  a.addr = addrs.front();
  co_return a;
}

namespace {

// Names equal as DNS compares them: ASCII case and one trailing dot aside.
bool sameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Where a new channel runs: on the executor of the connection asking first when that one runs a
// handler at a time (its strand, or its one-thread context), so its answers reach the queries
// without waking another thread; on a new strand otherwise.
asio::any_io_executor channelStrand(const asio::any_io_executor& ex) {
  if (adapter::runsOneAtATime(ex)) return ex;
  return asio::make_strand(ex);
}

// Resumes a coroutine parked in Channel::park on its own executor.
struct Resume {
  virtual ~Resume() = default;
  virtual void post() = 0;
  // The channel goes away with the I/O context: nothing may run any more but coroutines.
  virtual void abandon() { post(); }
};

template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void post() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code()); });
  }
  Handler handler;
};

}  // namespace

// One query waiting for its answer; lives in the asking coroutine's frame. Everything but
// `question` is guarded by the channel's mutex until `done`.
struct Waiter {
  uint16_t id = 0;
  const Question* question = nullptr;
  SteadyClock::time_point deadline;
  Waiter* prev = nullptr;  // in deadline order (all of a channel's queries have one time-out)
  Waiter* next = nullptr;
  std::optional<Message> answer;
  std::string error;    // why there is no answer
  bool closed = false;  // the connection failed after it had been open
  bool done = false;
  std::unique_ptr<Resume> resume;  // set once the coroutine is parked
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  static constexpr std::size_t kReceiveBatch = 8;  // answers read with one call at most

  Channel(std::shared_ptr<const RemoteServer> s, asio::any_io_executor strand, std::size_t uses,
          bool closeWhenIdle = false)
      : server_(std::move(s)),
        s_(*server_),
        strand_(std::move(strand)),
        timer_(strand_),
        maxUses_(uses),
        closeWhenIdle_(closeWhenIdle) {}
  virtual ~Channel() {
    // Only when the I/O context goes away with queries still parked: let them go.
    std::vector<std::unique_ptr<Resume>> wake;
    {
      std::lock_guard lock(mu_);
      while (head_) {
        head_->error = "closed";
        wake.push_back(finishLocked(head_));
      }
    }
    for (auto& r : wake)
      if (r) r->abandon();
  }

  // Opens the connection on the channel's strand and reads answers until it fails.
  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }
  bool runsOn(const asio::any_io_executor& ex) const { return strand_ == ex; }

  // Still taking queries: not failed and not retired.
  bool usable() const {
    std::lock_guard lock(mu_);
    return !failed_ && !retired_;
  }
  // Takes no more queries and closes once those in flight are over.
  void retire() {
    std::lock_guard lock(mu_);
    retired_ = true;
    retireIfIdleLocked();
  }
  // Closes the connection now, queries in flight or not: they fail at once, also while the
  // connection is still being opened (its dialer may be looking up a name through this very
  // server, and that query must not wait for the opening that waits for it).
  void closeNow() {
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      if (closing_) return;
      closing_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->failAll("closed", false); });
  }
  std::size_t load() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

  // Registers `w` under a fresh id and sends `wire` (its id rewritten). False when the channel
  // stopped taking queries meanwhile; throws the send's error (and then `w` is not registered).
  bool submit(Waiter& w, std::string wire) {
    bool armTimer = false, direct = false;
    {
      std::lock_guard lock(mu_);
      if (failed_ || retired_) return false;
      do w.id = randomMessageId();
      while (waiting_.contains(w.id));
      wire[0] = static_cast<char>(w.id >> 8);
      wire[1] = static_cast<char>(w.id & 0xFF);
      w.deadline = SteadyClock::now() + s_.timeout;
      waiting_.emplace(w.id, &w);
      w.prev = tail_;
      (tail_ ? tail_->next : head_) = &w;
      tail_ = &w;
      if (maxUses_ && ++uses_ >= maxUses_) retired_ = true;
      if (!timing_) timing_ = armTimer = true;
      direct = connected_ && !writing_ && outbox_.empty();
    }
    if (armTimer) asio::post(strand_, [self = shared_from_this()] { self->arm(); });
    if (direct) {
      try {
        if (sendNow(wire)) return true;
      } catch (...) {
        std::unique_ptr<Resume> none;
        {
          std::lock_guard lock(mu_);
          if (!w.done) none = finishLocked(&w);
        }
        throw;
      }
    }
    bool startWriter = false;
    {
      std::lock_guard lock(mu_);
      if (w.done) return true;  // failed or timed out already; the park returns at once
      outbox_.push_back(std::move(wire));
      if (connected_ && !writing_) writing_ = startWriter = true;
    }
    if (startWriter) asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    return true;
  }

  // Waits until `w` is answered, timed out or failed. Holds no reference to the channel while
  // parked, so a channel whose connection ends goes away with it.
  // (Everything by reference: g++ 12 destroys by-value arguments of a coroutine awaited in
  // place, the initiation among them, twice.)
  static Task<void> park(const std::weak_ptr<Channel>& weak, Waiter& w) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [weak = &weak, &w](auto handler) {
          using Handler = decltype(handler);
          if (auto ch = weak->lock()) {
            std::lock_guard lock(ch->mu_);
            if (!w.done) {
              w.resume = std::make_unique<ResumeWith<Handler>>(std::move(handler));
              return;
            }
          }
          ResumeWith<Handler>(std::move(handler)).post();
        },
        asio::use_awaitable);
  }

  // Parks a waiter of a callback query: `r` owns the query that holds `w` and runs its callback
  // once `w` is done; at once when it is done already.
  static void park(const std::weak_ptr<Channel>& weak, Waiter& w, std::unique_ptr<Resume> r) {
    if (auto ch = weak.lock()) {
      std::lock_guard lock(ch->mu_);
      if (!w.done) {
        w.resume = std::move(r);
        return;
      }
    }
    r->post();
  }

 protected:
  // All of these but sendNow run on the strand.
  virtual Task<void> connect() = 0;
  // The next messages from the server, at least one and at most wires.size() (from.size());
  // the views stay valid until the next call.
  virtual Task<std::size_t> receive(std::span<std::string_view> wires,
                                    std::span<adapter::Socksaddr> from) = 0;
  virtual bool fromServer(const adapter::Socksaddr&) const { return true; }
  virtual Task<void> send(std::deque<std::string>& batch) = 0;
  // Sends at once from any thread when the connection allows it; false: queue it instead.
  virtual bool sendNow(const std::string&) { return false; }
  // Closes the connection: pending receives and sends fail.
  virtual void shut() noexcept = 0;

  // A query sendNow took but could not send after all: through the writer.
  void resend(std::string wire) {
    bool startWriter = false;
    {
      std::lock_guard lock(mu_);
      if (failed_) return;
      outbox_.push_back(std::move(wire));
      if (connected_ && !writing_) writing_ = startWriter = true;
    }
    if (startWriter) asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
  }

  std::shared_ptr<const RemoteServer> server_;
  const RemoteServer& s_;

 private:
  Task<void> run(std::shared_ptr<Channel> self) {
    std::string why;
    bool opened = false;
    try {
      {
        adapter::Deadline deadline(strand_, s_.timeout, [this] { shut(); });
        try {
          co_await connect();
        } catch (...) {
          if (deadline.expired()) throw std::runtime_error("timed out");
          throw;
        }
        if (deadline.expired()) throw std::runtime_error("timed out");
      }
      opened = true;
      bool startWriter = false, closedWhileOpening = false;
      {
        std::lock_guard lock(mu_);
        connected_ = true;
        closedWhileOpening = closing_;
        if (!outbox_.empty() && !writing_) writing_ = startWriter = true;
      }
      // A close that came while the connection opened found nothing to close: close it now, and
      // the receive below fails the queries.
      if (closedWhileOpening) shut();
      if (startWriter) asio::co_spawn(strand_, drain(self), asio::detached);
      std::array<std::string_view, kReceiveBatch> wires;
      std::array<adapter::Socksaddr, kReceiveBatch> from;
      while (true) {
        std::size_t n = co_await receive(wires, from);
        // The answers of this batch leave for their clients together at its end.
        adapter::SendBurst burst;
        for (std::size_t i = 0; i < n; ++i) deliver(wires[i], from[i]);
      }
    } catch (const boost::system::system_error& e) {
      why = e.code().message();
    } catch (const std::exception& e) {
      why = e.what();
    }
    failAll(why, opened);
  }

  // Sends what the outbox holds, one batch at a time, while there is any.
  // `self` keeps the channel while it writes.
  Task<void> drain([[maybe_unused]] std::shared_ptr<Channel> self) {
    try {
      while (true) {
        std::deque<std::string> batch;
        {
          std::lock_guard lock(mu_);
          if (outbox_.empty() || failed_) {
            writing_ = false;
            co_return;
          }
          batch.swap(outbox_);
        }
        co_await send(batch);
      }
    } catch (const boost::system::system_error& e) {
      std::lock_guard lock(mu_);
      if (failure_.empty()) failure_ = e.code().message();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      if (failure_.empty()) failure_ = e.what();
    }
    shut();  // the reader fails the queries
  }

  // An answer from the connection: taken only from the server, for a query waiting under its id
  // with the same question; anything else (stray, late or spoofed) is dropped.
  void deliver(std::string_view wire, const adapter::Socksaddr& from) {
    if (wire.size() < 12 || !(uint8_t(wire[2]) & 0x80) || !fromServer(from)) return;
    auto m = parseMessage(wire);
    if (!m) return;
    std::unique_ptr<Resume> r;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(m->id);
      if (it == waiting_.end()) return;
      Waiter* w = it->second;
      if (w->question) {
        if (m->questions.size() != 1) return;
        const Question& a = m->questions.front();
        if (a.type != w->question->type || a.qclass != w->question->qclass ||
            !sameName(a.name, w->question->name))
          return;
      }
      w->answer = std::move(*m);
      r = finishLocked(w);
      retireIfIdleLocked();
    }
    if (r) r->post();
  }

  // The time-out: one timer per channel, set for the oldest query in flight.
  void arm() {
    SteadyClock::time_point at;
    {
      std::lock_guard lock(mu_);
      if (!head_ || failed_) {
        timing_ = false;
        return;
      }
      at = head_->deadline;
    }
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // failAll cancelled it
      self->expire();
    });
  }

  void expire() {
    std::vector<std::unique_ptr<Resume>> wake;
    {
      std::lock_guard lock(mu_);
      auto now = SteadyClock::now();
      while (head_ && head_->deadline <= now) {
        head_->error = "timed out";
        wake.push_back(finishLocked(head_));
      }
      retireIfIdleLocked();
    }
    for (auto& r : wake)
      if (r) r->post();
    arm();
  }

  void failAll(const std::string& why, bool opened) {
    std::vector<std::unique_ptr<Resume>> wake;
    {
      std::lock_guard lock(mu_);
      failed_ = true;
      std::string reason = failure_.empty() ? why : failure_;
      while (head_) {
        head_->error = reason;
        head_->closed = opened;
        wake.push_back(finishLocked(head_));
      }
      outbox_.clear();
    }
    timer_.cancel();
    shut();
    for (auto& r : wake)
      if (r) r->post();
  }

  // Unlinks `w`; the caller posts what comes back (null when it is not parked yet).
  std::unique_ptr<Resume> finishLocked(Waiter* w) {
    waiting_.erase(w->id);
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->done = true;
    return std::move(w->resume);
  }

  // A retired channel closes once its last query is over; so does a stream with nothing in
  // flight (some servers serve one TCP connection at a time, and an idle one would hold them).
  void retireIfIdleLocked() {
    if ((!retired_ && !closeWhenIdle_) || !waiting_.empty() || closing_) return;
    retired_ = closing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->shut(); });
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  mutable std::mutex mu_;
  std::unordered_map<uint16_t, Waiter*> waiting_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::deque<std::string> outbox_;
  std::string failure_;
  std::size_t uses_ = 0, maxUses_;
  bool closeWhenIdle_;
  bool connected_ = false, writing_ = false, failed_ = false, retired_ = false, timing_ = false,
       closing_ = false;
};

namespace {

// Queries as datagrams on one socket from the server's dialer.
class DatagramChannel final : public Channel, public adapter::BurstSocket {
 public:
  DatagramChannel(std::shared_ptr<const RemoteServer> s, asio::any_io_executor strand,
                  std::size_t uses)
      : Channel(std::move(s), std::move(strand), uses), memory_(new char[kReceiveBatch * kSlot]) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i)
      slots_[i] = asio::buffer(memory_.get() + i * kSlot, kSlot);
  }

 private:
  Task<void> connect() override {
    peer_ = co_await serverTarget(s_);
    adapter::Metadata md;
    md.network = adapter::Network::kUdp;
    md.destination = peer_;
    auto conn = co_await s_.dialer->listenPacket(peer_, md);
    std::unique_lock lock(sendMu_);
    conn_ = std::move(conn);
    // A plain UDP socket takes datagrams straight from the asking thread.
    if (auto* plain = conn_->udpSocket(); plain && peer_.hasAddr()) {
      boost::system::error_code ec;
      auto local = plain->local_endpoint(ec);
      if (!ec && (local.address().is_v6() || peer_.addr.is_v4())) {
        auto addr = peer_.addr;
        if (local.address().is_v6() && addr.is_v4())
          addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
        endpoint_ = asio::ip::udp::endpoint(addr, peer_.port);
        plain->non_blocking(true, ec);
        if (!ec) plain_ = plain;
      }
    }
  }
  Task<std::size_t> receive(std::span<std::string_view> wires,
                            std::span<adapter::Socksaddr> from) override {
    std::array<std::size_t, kReceiveBatch> sizes{};
    std::size_t n = co_await conn_->readBatchFrom(std::span(slots_).first(wires.size()), sizes,
                                                  from.first(wires.size()));
    for (std::size_t i = 0; i < n; ++i)
      wires[i] = std::string_view(static_cast<const char*>(slots_[i].data()), sizes[i]);
    co_return n;
  }
  bool fromServer(const adapter::Socksaddr& from) const override {
    if (from.port != peer_.port) return false;
    if (!peer_.hasAddr()) return from.hasAddr() || from.domain == peer_.domain;
    return unmapped(from.addr) == unmapped(peer_.addr);
  }
  Task<void> send(std::deque<std::string>& batch) override {
    // What the plain socket takes at once goes in one call; the rest (a full buffer, or an
    // error the asynchronous send then reports) one by one.
    std::size_t sent = 0;
    {
      std::shared_lock lock(sendMu_);
      if (plain_) {
        std::vector<adapter::QueuedDatagram> all;
        all.reserve(batch.size());
        for (const auto& wire : batch) all.push_back({wire, endpoint_});
        int error = 0;
        sent = netstack::sendEach(plain_->native_handle(), all, error);
      }
    }
    for (std::size_t i = sent; i < batch.size(); ++i)
      co_await conn_->writeTo(asio::buffer(batch[i]), peer_);
  }
  bool sendNow(const std::string& wire) override {
    std::shared_lock lock(sendMu_);
    if (!plain_) return false;
    if (adapter::SendBurst::queue(*this, shared_from_this(), wire, endpoint_)) return true;
    boost::system::error_code ec;
    plain_->send_to(asio::buffer(wire), endpoint_, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) throw boost::system::system_error(ec);
    return true;
  }
  void shut() noexcept override {
    std::unique_lock lock(sendMu_);
    plain_ = nullptr;
    if (conn_) conn_->close();
  }
  // Queries of a burst; what the socket does not take now goes through the writer.
  void sendQueued(std::span<const adapter::QueuedDatagram> datagrams) noexcept override {
    std::size_t sent = 0;
    {
      std::shared_lock lock(sendMu_);
      if (plain_) {
        int error = 0;
        sent = netstack::sendEach(plain_->native_handle(), datagrams, error);
      }
    }
    try {
      for (const auto& d : datagrams.subspan(sent)) resend(std::string(d.data));
    } catch (const std::exception&) {
      // Out of memory: those queries time out.
    }
  }

  adapter::Socksaddr peer_;
  adapter::PacketConnPtr conn_;
  // Guards the socket against closing while another thread sends on it.
  std::shared_mutex sendMu_;
  asio::ip::udp::socket* plain_ = nullptr;
  asio::ip::udp::endpoint endpoint_;
  // Receive slots of the largest datagram each; the kernel fills their pages only as far as
  // answers reach.
  static constexpr std::size_t kSlot = 65535;
  std::unique_ptr<char[]> memory_;
  std::array<asio::mutable_buffer, kReceiveBatch> slots_;
};

// Length-prefixed queries on one TCP connection (RFC 1035 4.2.2, pipelined as RFC 7766 allows),
// through TLS when the pool secures its streams.
class StreamChannel final : public Channel {
 public:
  StreamChannel(std::shared_ptr<const RemoteServer> s, asio::any_io_executor strand,
                ChannelPool::Secure secure)
      : Channel(std::move(s), std::move(strand), 0, true), secure_(std::move(secure)) {}

 private:
  Task<void> connect() override {
    auto to = co_await serverTarget(s_);
    adapter::Metadata md;
    md.destination = to;
    auto st = co_await s_.dialer->dialTcp(to, md);
    opening_ = st.get();
    if (shutDown_) {
      opening_ = nullptr;
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (secure_) {
      // A failed handshake destroys the stream it was given: the close of a failed channel must
      // not reach it any more.
      try {
        st = co_await secure_(std::move(st));
      } catch (...) {
        opening_ = nullptr;
        throw;
      }
    }
    opening_ = nullptr;
    stream_ = std::move(st);
    if (shutDown_) throw boost::system::system_error(asio::error::operation_aborted);
    reader_.emplace(*stream_);
  }
  Task<std::size_t> receive(std::span<std::string_view> wires,
                            std::span<adapter::Socksaddr>) override {
    uint16_t len = co_await reader_->readU16();
    buf_.resize(len);
    co_await reader_->readExact(buf_.data(), len);
    wires[0] = std::string_view(buf_);
    co_return 1;
  }
  Task<void> send(std::deque<std::string>& batch) override {
    std::string out;
    for (const auto& wire : batch) {
      out += static_cast<char>(wire.size() >> 8);
      out += static_cast<char>(wire.size() & 0xFF);
      out += wire;
    }
    co_await stream_->writeAll(asio::buffer(out));
  }
  void shut() noexcept override {
    shutDown_ = true;
    if (opening_) opening_->close();
    if (stream_) stream_->close();
  }

  ChannelPool::Secure secure_;
  adapter::Stream* opening_ = nullptr;  // the stream being secured
  adapter::StreamPtr stream_;
  std::optional<adapter::StreamReader> reader_;
  std::string buf_;
  bool shutDown_ = false;
};

}  // namespace

// A query of ChannelPool::start. While parked it owns itself through its waiter's `resume`; the
// channel hands that ownership back when the waiter is done, and post() then completes it.
struct CallbackWaiter final : Resume {
  CallbackWaiter(ChannelPool& pool, std::unique_ptr<PendingQuery> query, asio::any_io_executor ex,
                 ChannelPool* whenTruncated, std::string wire, int attempt)
      : pool(pool),
        query(std::move(query)),
        ex(std::move(ex)),
        whenTruncated(whenTruncated),
        wire(std::move(wire)),
        attempt(attempt) {
    const Message& q = this->query->query();
    w.question = q.questions.empty() ? nullptr : &q.questions.front();
  }

  void post() override {
    if (w.answer) {
      w.answer->id = query->query().id;
      if (w.answer->truncated && whenTruncated) {
        askAgain(std::move(*w.answer));
        return;
      }
      query->complete(&*w.answer, {});
      return;
    }
    // A kept-open stream the server closed under the query: once more on a new one.
    if (w.closed && pool.kind_ == ChannelPool::Kind::kStream && attempt == 0) {
      pool.submit(std::make_unique<CallbackWaiter>(pool, std::move(query), ex, whenTruncated,
                                                   std::move(wire), attempt + 1));
      return;
    }
    query->complete(nullptr, serverError(*pool.server_, w.error).what());
  }
  void abandon() override {}

  // The truncated answer stands when the other pool does not answer.
  void askAgain(Message truncated) {
    asio::co_spawn(
        ex,
        [other = whenTruncated, q = std::shared_ptr<PendingQuery>(std::move(query)),
         truncated = std::move(truncated)]() mutable -> Task<void> {
          std::optional<Message> full;
          try {
            full = co_await other->exchange(q->query());
          } catch (const std::exception&) {
          }
          q->complete(full ? &*full : &truncated, {});
        },
        asio::detached);
  }

  Waiter w;
  ChannelPool& pool;
  std::unique_ptr<PendingQuery> query;
  asio::any_io_executor ex;
  ChannelPool* whenTruncated;
  std::string wire;
  int attempt;
};

ChannelPool::ChannelPool(std::shared_ptr<const RemoteServer> server, Kind kind, Limits limits,
                         Secure secure)
    : server_(std::move(server)), kind_(kind), limits_(limits), secure_(std::move(secure)) {}

ChannelPool::~ChannelPool() {
  // Open channels end with their connection.
  std::lock_guard lock(mu_);
  for (auto& weak : channels_)
    if (auto c = weak.lock()) c->retire();
}

void ChannelPool::close() noexcept {
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& weak : channels_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    channels_.clear();
  }
  for (auto& c : open) c->closeNow();
}

std::shared_ptr<Channel> ChannelPool::pick(const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
  // Datagrams: a channel on the asker's own thread first, so that queries asked from several I/O
  // threads are sent and answered on each of them, and a new one there while there is room for
  // it. Streams keep to the fewest connections (each costs a handshake): the least loaded one
  // while it has room.
  std::shared_ptr<Channel> best, local;
  std::size_t bestLoad = 0, localLoad = 0, open = 0;
  const bool perThread = kind_ == Kind::kDatagram && adapter::runsOneAtATime(ex);
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto c = it->lock();
    if (!c || !c->usable()) {
      it = channels_.erase(it);
      continue;
    }
    ++open;
    std::size_t load = c->load();
    if (!best || load < bestLoad) best = c, bestLoad = load;
    if (perThread && c->runsOn(ex) && (!local || load < localLoad)) local = c, localLoad = load;
    ++it;
  }
  if (local && localLoad < limits_.inFlight) return local;
  if (best && (open >= limits_.channels || (!perThread && bestLoad < limits_.inFlight)))
    return best;
  auto strand = channelStrand(ex);
  std::shared_ptr<Channel> c;
  if (kind_ == Kind::kDatagram)
    c = std::make_shared<DatagramChannel>(server_, strand, limits_.usesPerChannel);
  else
    c = std::make_shared<StreamChannel>(server_, strand, secure_);
  channels_.push_back(c);
  c->start();
  return c;
}

Task<Message> ChannelPool::exchange(const Message& q) {
  std::string wire;
  try {
    wire = serializeMessage(q);
  } catch (const std::exception& e) {
    throw serverError(*server_, e.what());
  }
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    Waiter w;
    w.question = q.questions.empty() ? nullptr : &q.questions.front();
    std::weak_ptr<Channel> weak;
    try {
      while (true) {
        auto c = pick(ex);
        if (c->submit(w, wire)) {
          weak = c;
          break;
        }
      }
    } catch (const boost::system::system_error& e) {
      throw serverError(*server_, e.code().message());
    }
    co_await Channel::park(weak, w);
    if (w.answer) {
      w.answer->id = q.id;
      co_return std::move(*w.answer);
    }
    // A kept-open stream the server closed under the query: once more on a new one.
    if (w.closed && kind_ == Kind::kStream && attempt == 0) continue;
    throw serverError(*server_, w.error);
  }
}

void ChannelPool::start(std::unique_ptr<PendingQuery> query, const asio::any_io_executor& ex,
                        ChannelPool* whenTruncated) {
  std::string wire;
  try {
    wire = serializeMessage(query->query());
  } catch (const std::exception& e) {
    query->complete(nullptr, serverError(*server_, e.what()).what());
    return;
  }
  submit(std::make_unique<CallbackWaiter>(*this, std::move(query), ex, whenTruncated,
                                          std::move(wire), 0));
}

void ChannelPool::submit(std::unique_ptr<CallbackWaiter> q) {
  Waiter& w = q->w;
  std::weak_ptr<Channel> weak;
  try {
    while (true) {
      auto c = pick(q->ex);
      if (c->submit(w, q->wire)) {
        weak = c;
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    q->query->complete(nullptr, serverError(*server_, e.code().message()).what());
    return;
  } catch (const std::exception& e) {
    q->query->complete(nullptr, serverError(*server_, e.what()).what());
    return;
  }
  Channel::park(weak, w, std::move(q));
}

}  // namespace engine::dns
