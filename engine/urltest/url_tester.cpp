#include "engine/exec/coro_warnings.h"
#include "engine/urltest/url_tester.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/exec/async.h"
#include "engine/wire/http1.h"
#include "engine/wire/url.h"

namespace engine::urltest {

namespace asio = boost::asio;
using adapter::Task;

UrlTester::UrlTester(protocol::BuildContext& ctx, std::string defaultUrl,
                     std::chrono::milliseconds timeLimit, const Clock& clock)
    : ctx_(ctx), defaultUrl_(std::move(defaultUrl)), timeLimit_(timeLimit), clock_(clock) {}

Task<uint16_t> UrlTester::test(adapter::Outbound& outbound, const std::string& urlText,
                               std::chrono::milliseconds limit) {
  auto parsed = adapter::parseHttpUrl(urlText.empty() ? defaultUrl_ : urlText);
  if (!parsed) throw std::runtime_error("url test: " + parsed.error());
  const adapter::Url& url = *parsed;
  if (limit.count() <= 0) limit = timeLimit_;
  auto ex = co_await asio::this_coro::executor;
  auto start = clock_.now();
  adapter::Metadata m;
  m.inbound = "urltest";
  m.destination = adapter::Socksaddr::fromHostPort(url.host, url.port);
  // The limit covers the whole exchange; on expiry the stream (or the dial) is abandoned.
  auto holder = std::make_shared<adapter::Stream*>(nullptr);
  adapter::Deadline deadline(
      ex, limit,
      [holder] {
        if (*holder) (*holder)->close();
      },
      clock_);
  adapter::StreamPtr stream;
  try {
    stream = co_await outbound.dialTcp(m.destination, m);
    if (deadline.expired()) throw std::runtime_error("timed out");
    *holder = stream.get();
    if (url.tls) {
      const auto* layer = ctx_.registry ? ctx_.registry->layer("tls") : nullptr;
      if (!layer) throw std::runtime_error("https test URL needs TLS, not available");
      option::OutboundTlsOptions tls;
      tls.enabled = true;
      tls.serverName = url.host;
      *holder = nullptr;
      stream = co_await (*layer)(std::move(stream), tls, m.destination, ctx_);
      *holder = stream.get();
    }
    auto request = adapter::http::requestHead(
        "GET", url.target, url.hostHeader(),
        {{"User-Agent", "url-test"}, {"Accept", "*/*"}, {"Connection", "close"}});
    co_await adapter::http::writeRequest(*stream, request);
    adapter::StreamReader reader(*stream);
    co_await adapter::http::readResponseHead(reader, 16 * 1024);
  } catch (const std::exception& e) {
    *holder = nullptr;
    if (stream) stream->close();
    if (deadline.expired()) throw std::runtime_error("url test timed out");
    throw std::runtime_error(std::string("url test: ") + e.what());
  }
  *holder = nullptr;
  stream->close();
  if (deadline.expired()) throw std::runtime_error("url test timed out");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  co_return static_cast<uint16_t>(std::clamp<long long>(ms, 1, 65535));
}

Task<std::vector<std::pair<std::string, uint16_t>>> UrlTester::testAll(
    std::vector<std::shared_ptr<adapter::Outbound>> outbounds, HistoryStore* store,
    const std::string& url, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::pair<std::string, uint16_t>> results(outbounds.size());
  std::size_t next = 0;
  std::size_t running = 0;
  adapter::Signal allDone(ex);
  std::size_t workers = std::min(kMaxProbesInFlight, outbounds.size());
  if (workers == 0) co_return results;
  // Each worker takes the next outbound until none is left; all run on this executor.
  for (std::size_t w = 0; w < workers; ++w) {
    ++running;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          while (next < outbounds.size()) {
            std::size_t i = next++;
            auto& ob = outbounds[i];
            results[i].first = ob->tag();
            try {
              uint16_t d = co_await test(*ob, url, limit);
              results[i].second = d;
              if (store) store->store(ob->tag(), History{clock_.wallNow(), d});
            } catch (const std::exception& e) {
              results[i].second = 0;
              if (store) store->remove(ob->tag());
              if (ctx_.logger)
                ctx_.logger->debug("outbound/" + ob->type() + "[" + ob->tag() + "]: " + e.what());
            }
          }
        },
        [&](std::exception_ptr) {
          if (--running == 0) allDone.set();
        });
  }
  co_await allDone.wait();
  co_return results;
}

}  // namespace engine::urltest
