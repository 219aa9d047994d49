/*
 * Writes one DNS query as an HTTP/1.1 POST, then waits for the first reply byte, parses the head,
 * skips interim replies, and reads the whole body before it judges the status.
 */
#include "engine/exec/coro_warnings.h"

#include "engine/dns/doh_http1.h"

#include <stdexcept>

#include "engine/wire/http1.h"

namespace engine::dns {

adapter::Task<DohHttp1Answer> dohExchangeHttp1(adapter::Stream& st, adapter::StreamReader& reader,
                                               const DohRequest& rq, bool& answered) {
  namespace http = adapter::http;
  std::vector<std::pair<std::string, std::string>> fields{
      {"Content-Type", "application/dns-message"},
      {"Accept", "application/dns-message"},
      {"Content-Length", std::to_string(rq.body.size())}};
  // A line break in a name or value would end the field early and start another, so the pair is
  // skipped and the query still goes out.
  for (const auto& [k, v] : rq.headers)
    if (!k.empty() && k.find_first_of("\r\n: ") == std::string::npos &&
        v.find_first_of("\r\n") == std::string::npos)
      fields.emplace_back(k, v);
  auto head = http::requestHead("POST", rq.path, rq.host, std::move(fields));
  co_await http::writeRequest(st, head, rq.body);
  const bool more = co_await reader.fill(1, true);
  if (!more) throw std::runtime_error("connection closed early");
  answered = true;
  constexpr std::size_t kMaxHead = 16384;
  http::Response r = co_await http::readResponseHead(reader, kMaxHead);
  // Interim answers ("100 Continue") come before the real one.
  while (r.status < 200 && r.status != 101) r = co_await http::readResponseHead(reader, kMaxHead);
  // The size limit applies to error replies too: an oversized 503 fails on its body, not its
  // status.
  r.body = co_await http::readBody(reader, r, kMaxDohAnswer);
  if (r.status != 200) throw std::runtime_error("HTTP status " + std::to_string(r.status));
  co_return DohHttp1Answer{std::move(r.body), http::keepsConnection(r)};
}

}  // namespace engine::dns
