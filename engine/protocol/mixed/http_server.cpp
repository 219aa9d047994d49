#include "engine/exec/coro_warnings.h"

#include <strings.h>

#include "base/base64.h"
#include "engine/wire/http1.h"
#include "engine/wire/url.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/mixed/proxy_server.h"

namespace engine::protocol::mixed {

namespace asio = boost::asio;
using adapter::Task;
namespace http = adapter::http;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

std::string simpleResponse(const std::string& status, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// "host:port" (IPv6 in brackets) as the destination; `dflt` when no port is given.
bool splitHostPort(const std::string& text, uint16_t dflt, adapter::Socksaddr& out) {
  auto hp = adapter::splitHostPort(text, dflt);
  if (!hp) return false;
  out = adapter::Socksaddr::fromHostPort(hp->host, hp->port);
  return true;
}

bool authorised(const http::Head& h, const ServerSettings& settings, std::string& user) {
  if (settings.users.empty()) return true;
  const std::string* auth = h.field("Proxy-Authorization");
  if (!auth || auth->size() < 6 || strncasecmp(auth->c_str(), "Basic ", 6) != 0) return false;
  std::optional<std::string> decoded;
  try {
    auto bytes = base::base64Decode(auth->substr(6));
    decoded.emplace(bytes.begin(), bytes.end());
  } catch (const std::invalid_argument&) {
    return false;
  }
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  return settings.checkUser(user, decoded->substr(colon + 1));
}

}  // namespace

Task<std::optional<Routing>> serveHttp(adapter::StreamPtr stream, adapter::StreamReader& reader,
                                       adapter::Metadata m, const ServerSettings& settings,
                                       log::Logger& logger, HandOff handOff) {
  http::Head h;
  std::string badRequest;
  try {
    h = http::parseHead(co_await reader.readUntil("\r\n\r\n", kMaxHead));
  } catch (const std::runtime_error& e) {
    badRequest = e.what();
  }
  if (!badRequest.empty()) {
    co_await stream->writeAll(asio::buffer(simpleResponse("400 Bad Request")));
    throw std::runtime_error(badRequest);
  }
  std::string user;
  if (!authorised(h, settings, user)) {
    logger.warn("inbound/" + m.inboundType + "[" + m.inbound + "] " + m.source.toString() +
                ": proxy authentication required");
    co_await stream->writeAll(asio::buffer(simpleResponse(
        "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n")));
    co_return std::nullopt;
  }
  m.user = user;
  auto failReply = [](adapter::Stream& s, std::exception_ptr e) -> Task<void> {
    if (e) co_await s.writeAll(asio::buffer(simpleResponse("502 Bad Gateway")));
  };
  if (h.first == "CONNECT") {
    if (!splitHostPort(h.second, 443, m.destination)) {
      co_await stream->writeAll(asio::buffer(simpleResponse("400 Bad Request")));
      co_return std::nullopt;
    }
    std::string rest = reader.takeBuffered();
    handOff();
    auto reply = [failReply](adapter::Stream& s, std::exception_ptr e) -> Task<void> {
      if (e) {
        co_await failReply(s, e);
      } else {
        co_await s.writeAll(
            asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
      }
    };
    co_return Routing{adapter::withPrefix(std::move(rest), std::move(stream)), std::move(m),
                      std::move(reply)};
  }
  // Plain forwarding: "GET http://host[:port]/path HTTP/1.1" goes to the origin in origin form.
  // The forwarded connection carries this one request: "Connection: close" keeps a later
  // request for another host from reaching this origin.
  auto url = adapter::parseHttpUrl(h.second);
  if (!url || url->tls) {
    co_await stream->writeAll(asio::buffer(simpleResponse("400 Bad Request")));
    co_return std::nullopt;
  }
  m.destination = adapter::Socksaddr::fromHostPort(url->host, url->port);
  h.second = url->target;
  h.remove("Proxy-Authorization");
  h.remove("Proxy-Connection");
  h.remove("Keep-Alive");
  h.set("Connection", "close");
  if (!h.field("Host")) h.set("Host", url->hostHeader());
  std::string forwarded = h.serialize() + reader.takeBuffered();
  handOff();
  co_return Routing{adapter::withPrefix(std::move(forwarded), std::move(stream)), std::move(m),
                    std::move(failReply)};
}

}  // namespace engine::protocol::mixed
