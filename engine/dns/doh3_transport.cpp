// DNS over HTTP/3: each query is a POST of "application/dns-message" on one HTTP/3 connection
// kept open between queries. Queries go with ID 0 (answers cache well); the caller's ID is put
// back on the answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/exec/async.h"
#include "engine/exec/coro_warnings.h"
#include "engine/dns/channel.h"
#include "engine/dns/transport.h"
#include "engine/dns/quic_server.h"
#include "engine/dns/transport_support.h"
#include "engine/transport/http2/h2_session.h"
#include "engine/transport/http3/h3_client.h"
#include "engine/transport/quic/quic_connection.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

// The connection lives on its strand; exchanges from any thread run there.
class Http3Transport final : public Transport {
 public:
  Http3Transport(RemoteServer s, TlsConfigPtr tls, HttpsOptions options)
      : s_(std::move(s)), server_(s_, std::move(tls), "h3") {
    request_.method = "POST";
    request_.authority = hostText(s_);
    request_.path = options.path.empty() ? "/dns-query" : options.path;
    request_.headers = {{"content-type", "application/dns-message"},
                        {"accept", "application/dns-message"}};
    for (const auto& [name, value] : options.headers) {
      // Header text that would change what the request says is left out, as over HTTP/2.
      try {
        transport::checkHeaderField(name, value);
      } catch (const std::invalid_argument&) {
        continue;
      }
      request_.headers.emplace_back(name, value);
    }
  }
  ~Http3Transport() override { close(); }

  Task<Message> exchange(const Message& q) override {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(server_.strand(ex), onStrand(q), asio::use_awaitable);
  }

  void close() noexcept override { server_.close(); }

 private:
  Task<Message> onStrand(Message q) {
    auto ex = co_await asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + s_.timeout;
    std::shared_ptr<transport::H3Client> h3;
    bool timedOut = false;
    adapter::Deadline deadline(ex, s_.timeout, [&] {
      timedOut = true;
      if (h3) h3->close();
    });
    try {
      h3 = (co_await server_.get(until)).h3;
      Message sent = q;
      sent.id = 0;
      transport::H3Request request = request_;
      request.body = serializeMessage(sent);
      transport::H3Response response = co_await h3->exchange(request);
      deadline.cancel();
      if (response.status != 200) {
        throw std::runtime_error("HTTP status " + std::to_string(response.status));
      }
      Message m = checkAnswer(s_, sent, response.body);
      m.id = q.id;
      co_return m;
    } catch (...) {
      deadline.cancel();
      throw currentServerError(s_, timedOut || deadline.expired());
    }
  }

  RemoteServer s_;
  QuicServerConnection server_;
  transport::H3Request request_;
};

}  // namespace

TransportPtr makeHttp3Transport(RemoteServer server, TlsConfigPtr tls, HttpsOptions options) {
  return std::make_shared<Http3Transport>(std::move(server), std::move(tls), std::move(options));
}

}  // namespace engine::dns
