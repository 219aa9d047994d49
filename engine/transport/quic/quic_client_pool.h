// The QUIC connection a proxy outbound keeps per I/O context (one per thread), shared by the TCP
// streams and UDP sessions dialled there and made again once it died. `Client` is the protocol's
// state of one connection: it has `conn` (its QuicConnection) and `close()`. While one dial
// connects, the others of that context wait for it instead of making their own.
//
// Threads: get() and request() run on the caller's I/O context; close() may come from any thread.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "engine/adapter/stream.h"
#include "engine/transport/quic/park.h"
#include "engine/transport/quic/quic_connection.h"

namespace engine::transport {

template <class Client>
class QuicClientPool {
 public:
  using Connect = std::function<adapter::Task<std::shared_ptr<Client>>()>;

  explicit QuicClientPool(Connect connect) : connect_(std::move(connect)) {}

  // The live connection of the caller's context, connecting one when there is none. Throws what
  // connecting threw, or std::runtime_error once the pool is closed.
  adapter::Task<std::shared_ptr<Client>> get() {
    auto ex = co_await boost::asio::this_coro::executor;
    const void* key = &boost::asio::query(ex, boost::asio::execution::context);
    for (;;) {
      std::shared_ptr<Place> place;
      bool wait = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) throw std::runtime_error("the outbound is closed");
        auto& p = places_[key];
        if (!p) p = std::make_shared<Place>(ex);
        place = p;
        if (place->client && !place->client->conn->failed()) co_return place->client;
        wait = place->connecting;
        place->connecting = true;
      }
      if (wait) {
        co_await parkUntilWoken(place->ready);
        continue;
      }
      std::shared_ptr<Client> made;
      std::exception_ptr failure;
      try {
        made = co_await connect_();
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        place->connecting = false;
        if (made) place->client = made;
        place->ready.cancel();
        if (made && closed_) made->close();
      }
      if (failure) std::rethrow_exception(failure);
      co_return made;
    }
  }

  // Runs `request(client)` on the context's connection. When it failed because that connection
  // died under it (the server restarted, the path went away), it runs once more on a new one.
  template <class Result, class Request>
  adapter::Task<Result> request(Request request) {
    for (int attempt = 0;; ++attempt) {
      auto c = co_await get();
      std::exception_ptr failure;
      try {
        co_return co_await request(c);
      } catch (...) {
        failure = std::current_exception();
      }
      if (attempt > 0 || !c->conn->failed()) std::rethrow_exception(failure);
    }
  }

  // Closes every connection; later get()s throw.
  void close() noexcept {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, place] : places_) {
      if (place->client) place->client->close();
    }
  }

 private:
  struct Place {
    explicit Place(boost::asio::any_io_executor ex) : ready(ex) {}
    std::shared_ptr<Client> client;
    bool connecting = false;
    boost::asio::steady_timer ready;
  };
  Connect connect_;
  std::mutex mu_;
  std::map<const void*, std::shared_ptr<Place>> places_;  // by I/O context
  bool closed_ = false;
};

// `work`'s result; a failure of it is thrown again as "<name>: <what>", so the message names the
// outbound that dialled.
template <class T>
adapter::Task<T> failureNamed(std::string name, adapter::Task<T> work) {
  std::string failure;
  try {
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  throw std::runtime_error(name + ": " + failure);
}

}  // namespace engine::transport
