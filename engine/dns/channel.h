// Shared connections to one DNS server. A channel carries many queries at once over one UDP
// socket or one TCP/TLS connection: each query goes out under a fresh unpredictable message id
// and its caller waits until the answer with that id and the same question comes back from the
// server, until the server's time-out passes, or until the connection fails (which fails only
// the queries of that channel). A pool keeps a few channels per server and opens new ones when
// the old ones fail or have served their share of queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/adapter/dialer.h"
#include "engine/wire/dns_message.h"

namespace engine::dns {

struct RemoteServer;

// A fresh message id from the system's cryptographic generator (drawn in batches).
uint16_t randomMessageId();
// The error the transports throw for `s`: "dns server TAG (ADDRESS): WHAT".
std::runtime_error serverError(const RemoteServer& s, const std::string& what);
// Where to send to `s`: its address, a host name resolved through its resolver when it has one.
adapter::Task<adapter::Socksaddr> serverTarget(const RemoteServer& s);

class Channel;
struct CallbackWaiter;

// A query answered through a callback instead of a waiting coroutine.
class PendingQuery {
 public:
  virtual ~PendingQuery() = default;
  // The query to send; it stays as it is until complete() has run.
  virtual const Message& query() const = 0;
  // Runs once, on the thread that received the answer or saw the failure (or the one that
  // started the query when it fails at once): `answer` is the server's answer with the query's
  // id, or null and `error` names the server and what went wrong.
  virtual void complete(Message* answer, const std::string& error) noexcept = 0;
};

class ChannelPool {
 public:
  enum class Kind { kDatagram, kStream };
  struct Limits {
    std::size_t channels = 4;        // open at most this many at once
    std::size_t inFlight = 256;      // per channel before another one is opened
    std::size_t usesPerChannel = 0;  // queries before a channel is retired; 0: no limit
  };
  // `secure` opens streams through `connect` (TLS over the dialed stream); null: plain.
  using Secure = std::function<adapter::Task<adapter::StreamPtr>(adapter::StreamPtr)>;
  ChannelPool(std::shared_ptr<const RemoteServer> server, Kind kind, Limits limits,
              Secure secure = nullptr);
  ~ChannelPool();
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // One query and its answer; errors name the server as the transports' errors do.
  adapter::Task<Message> exchange(const Message& query);
  // The same through a callback. A channel it opens runs on a strand of `ex` of its own.
  // `whenTruncated`: a truncated answer is asked again there (through exchange()), on `ex`.
  void start(std::unique_ptr<PendingQuery> query, const boost::asio::any_io_executor& ex,
             ChannelPool* whenTruncated = nullptr);
  // Closes every channel now (their queries in flight fail) and fails every later query, so no
  // socket or receive of the pool outlives the instance's close. Idempotent; from any thread.
  void close() noexcept;

 private:
  friend struct CallbackWaiter;
  std::shared_ptr<Channel> pick(const boost::asio::any_io_executor& ex);
  void submit(std::unique_ptr<CallbackWaiter> query);

  std::shared_ptr<const RemoteServer> server_;
  Kind kind_;
  Limits limits_;
  Secure secure_;
  std::mutex mu_;
  // The channels own themselves while their connection runs (so none outlives the I/O context);
  // the pool only finds them.
  std::vector<std::weak_ptr<Channel>> channels_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace engine::dns
