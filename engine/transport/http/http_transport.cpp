#include "engine/transport/http/http_transport.h"

#include <random>
#include <stdexcept>

#include "base/ascii_case.h"
#include "engine/transport/http2/h2_transport_stream.h"

namespace engine::transport {

namespace {

// Checks the response head before the first body bytes are handed out.
class HttpTransportStream final : public adapter::Stream {
 public:
  explicit HttpTransportStream(std::unique_ptr<H2Stream> inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override {
    if (!checked_) {
      co_await inner_->response();
      const H2Response& r = inner_->received();
      if (r.status != 200) {
        throw std::runtime_error("http transport: the server answered status " +
                                 std::to_string(r.status));
      }
      checked_ = true;
    }
    std::size_t n = co_await inner_->readSome(buf);
    co_return n;
  }
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return inner_->writeAll(buf);
  }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::unique_ptr<H2Stream> inner_;
  bool checked_ = false;
};

}  // namespace

H2Request httpTransportRequest(const TransportSettings& settings, const std::string& defaultHost) {
  H2Request r;
  r.method = settings.method.empty() ? "PUT" : settings.method;
  r.path = settings.path.empty() ? "/" : settings.path;
  if (r.path.front() != '/') r.path = "/" + r.path;
  r.authority = defaultHost;
  if (!settings.hosts.empty()) {
    thread_local std::minstd_rand pick{std::random_device{}()};
    r.authority = settings.hosts[pick() % settings.hosts.size()];
  } else {
    for (const auto& [name, value] : settings.headers) {
      if (base::asciiLower(name) == "host") r.authority = value;
    }
  }
  checkHeaderField(r.method, "");
  checkHeaderField("path", r.path);
  checkHeaderField("host", r.authority);
  for (const auto& [name, value] : settings.headers) {
    checkHeaderField(name, value);
    r.headers.emplace_back(name, value);
  }
  return r;
}

adapter::Task<adapter::StreamPtr> httpTransport(adapter::StreamPtr inner,
                                                const TransportSettings& settings,
                                                const std::string& defaultHost) {
  H2Request request = httpTransportRequest(settings, defaultHost);
  auto stream =
      co_await openTransportStream(std::move(inner), std::move(request), keepAliveOf(settings));
  co_return std::make_unique<HttpTransportStream>(std::move(stream));
}

}  // namespace engine::transport
