#include "engine/adapter/coro_warnings.h"

#include "engine/dns/doh_http1.h"

#include <stdexcept>

#include "engine/adapter/http1.h"

namespace engine::dns {

adapter::Task<std::string> dohExchangeHttp1(adapter::Stream& st, const DohRequest& rq) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"Content-Type", "application/dns-message"},
      {"Accept", "application/dns-message"},
      {"Content-Length", std::to_string(rq.body.size())},
      {"Connection", "close"}};
  for (const auto& [k, v] : rq.headers)
    if (!k.empty() && k.find_first_of("\r\n: ") == std::string::npos &&
        v.find_first_of("\r\n") == std::string::npos)
      fields.emplace_back(k, v);
  auto head = adapter::http::requestHead("POST", rq.path, rq.host, std::move(fields));
  auto r = co_await adapter::http::exchange(st, head, rq.body, {16384, kMaxDohAnswer});
  if (r.status != 200) throw std::runtime_error("HTTP status " + std::to_string(r.status));
  co_return r.body;
}

}  // namespace engine::dns
