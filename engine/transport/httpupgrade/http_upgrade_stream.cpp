#include "engine/exec/coro_warnings.h"
#include "engine/transport/httpupgrade/http_upgrade_stream.h"

#include <strings.h>

#include <stdexcept>

namespace engine::transport {

adapter::http::Head upgradeRequest(const TransportSettings& settings,
                                   const std::string& defaultHost, const std::string& path,
                                   const std::string& upgrade,
                                   std::vector<std::pair<std::string, std::string>> extraFields) {
  std::string host = settings.host.empty() ? defaultHost : settings.host;
  for (const auto& [k, v] : settings.headers)
    if (strcasecmp(k.c_str(), "host") == 0) host = v;
  std::string p = path.empty() ? "/" : path;
  if (p.front() != '/') p = "/" + p;
  std::vector<std::pair<std::string, std::string>> fields{{"Connection", "Upgrade"},
                                                          {"Upgrade", upgrade}};
  for (auto& f : extraFields) fields.push_back(std::move(f));
  for (const auto& [k, v] : settings.headers)
    if (strcasecmp(k.c_str(), "host") != 0) fields.emplace_back(k, v);
  return adapter::http::requestHead("GET", std::move(p), std::move(host), std::move(fields));
}

adapter::Task<adapter::http::Response> exchangeUpgrade(adapter::Stream& stream,
                                                       adapter::StreamReader& reader,
                                                       const adapter::http::Head& request,
                                                       const std::string& what) {
  co_await adapter::http::writeRequest(stream, request);
  adapter::http::Response r;
  try {
    r = co_await adapter::http::readResponseHead(reader, 16 * 1024);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
  if (r.status != 101)
    throw std::runtime_error(what + ": the server answered \"" + r.statusLine() + "\"");
  co_return r;
}

adapter::Task<adapter::StreamPtr> httpUpgrade(adapter::StreamPtr inner,
                                              const TransportSettings& settings,
                                              const std::string& host) {
  auto req = upgradeRequest(settings, host, settings.path, "websocket", {});
  adapter::StreamReader reader(*inner);
  co_await exchangeUpgrade(*inner, reader, req, "httpupgrade");
  co_return adapter::withPrefix(reader.takeBuffered(), std::move(inner));
}

}  // namespace engine::transport
