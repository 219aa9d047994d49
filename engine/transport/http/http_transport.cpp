#include "engine/transport/http/http_transport.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "base/ascii_case.h"
#include "engine/transport/http2/h2_transport_stream.h"
#include "engine/wire/http1.h"
#include "engine/wire/stream_reader.h"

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

// The HTTP/1.1 form: the first read takes the response head off the connection and checks it;
// bytes that came with it are handed out before the connection's own.
class PlainHttpStream final : public adapter::Stream {
 public:
  explicit PlainHttpStream(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override {
    if (!checked_) co_await readResponseHead();
    if (pos_ < rest_.size()) {
      std::size_t n = std::min(buf.size(), rest_.size() - pos_);
      std::memcpy(buf.data(), rest_.data() + pos_, n);
      pos_ += n;
      if (pos_ == rest_.size()) {
        rest_ = std::string();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->readSome(buf);
  }
  adapter::Task<void> waitReadable() override {
    // Before the head a read has to wait for it anyway; a spurious completion is allowed.
    if (!checked_ || pos_ < rest_.size()) co_return;
    co_await inner_->waitReadable();
  }
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return inner_->writeAll(buf);
  }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }
  bool offersWriteBuffer() const override { return inner_->offersWriteBuffer(); }
  adapter::Task<boost::asio::mutable_buffer> prepareWrite(std::size_t max) override {
    return inner_->prepareWrite(max);
  }
  adapter::Task<void> commitWrite(std::size_t n) override { return inner_->commitWrite(n); }

 private:
  static constexpr std::size_t kMaxHead = 16 * 1024;

  adapter::Task<void> readResponseHead() {
    adapter::StreamReader reader(*inner_);
    adapter::http::Response r;
    try {
      r = co_await adapter::http::readResponseHead(reader, kMaxHead);
    } catch (const boost::system::system_error&) {
      throw;  // the connection's own failure, whose code callers test
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string("http transport: ") + e.what());
    }
    if (r.status != 200) {
      throw std::runtime_error("http transport: the server answered \"" + r.statusLine() + "\"");
    }
    rest_ = reader.takeBuffered();
    checked_ = true;
  }

  adapter::StreamPtr inner_;
  bool checked_ = false;
  std::string rest_;  // bytes read past the response head
  std::size_t pos_ = 0;
};

}  // namespace

H2Request httpTransportRequest(const TransportSettings& settings, const std::string& defaultHost,
                               std::string_view defaultMethod) {
  H2Request r;
  r.method = settings.method.empty() ? std::string(defaultMethod) : settings.method;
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

adapter::Task<adapter::StreamPtr> plainHttpTransport(adapter::StreamPtr inner,
                                                     const TransportSettings& settings,
                                                     const std::string& defaultHost) {
  H2Request request = httpTransportRequest(settings, defaultHost, "GET");
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto& [name, value] : request.headers) {
    if (base::asciiLower(name) != "host") fields.emplace_back(std::move(name), std::move(value));
  }
  adapter::http::Head head =
      adapter::http::requestHead(std::move(request.method), std::move(request.path),
                                 std::move(request.authority), std::move(fields));
  co_await adapter::http::writeRequest(*inner, head);
  co_return std::make_unique<PlainHttpStream>(std::move(inner));
}

}  // namespace engine::transport
