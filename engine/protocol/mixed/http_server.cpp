#include "engine/adapter/coro_warnings.h"

#include <strings.h>

#include "engine/protocol/http/http_head.h"
#include "engine/protocol/mixed/proxy_server.h"

namespace engine::protocol::mixed {

namespace asio = boost::asio;
using adapter::Task;

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

std::string simpleResponse(const std::string& status, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Splits "host:port" (IPv6 in brackets); `dflt` when no port is given.
bool splitHostPort(const std::string& text, uint16_t dflt, adapter::Socksaddr& out) {
  std::string host = text;
  uint16_t port = dflt;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      try {
        int p = std::stoi(text.substr(close + 2));
        if (p <= 0 || p > 65535) return false;
        port = static_cast<uint16_t>(p);
      } catch (...) {
        return false;
      }
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') == colon) {
      host = text.substr(0, colon);
      try {
        std::size_t used = 0;
        int p = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || p <= 0 || p > 65535) return false;
        port = static_cast<uint16_t>(p);
      } catch (...) {
        return false;
      }
    }
  }
  if (host.empty()) return false;
  out = adapter::Socksaddr::fromHostPort(host, port);
  return true;
}

bool authorised(const http::Head& h, const ServerSettings& settings, std::string& user) {
  if (settings.users.empty()) return true;
  const std::string* auth = h.field("Proxy-Authorization");
  if (!auth || auth->size() < 6 || strncasecmp(auth->c_str(), "Basic ", 6) != 0) return false;
  auto decoded = http::base64Decode(auth->substr(6));
  if (!decoded) return false;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  return settings.checkUser(user, decoded->substr(colon + 1));
}

}  // namespace

Task<void> serveHttp(adapter::StreamPtr stream, adapter::StreamReader& reader,
                     adapter::Metadata m, const ServerSettings& settings, adapter::Router& router,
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
    co_return;
  }
  m.user = user;
  auto failReply = [](adapter::Stream& s, std::exception_ptr e) -> Task<void> {
    if (e) co_await s.writeAll(asio::buffer(simpleResponse("502 Bad Gateway")));
  };
  if (h.first == "CONNECT") {
    if (!splitHostPort(h.second, 443, m.destination)) {
      co_await stream->writeAll(asio::buffer(simpleResponse("400 Bad Request")));
      co_return;
    }
    std::string rest = reader.takeBuffered();
    handOff();
    auto reply = [failReply](adapter::Stream& s, std::exception_ptr e) -> Task<void> {
      if (e) {
        co_await failReply(s, e);
      } else {
        co_await s.writeAll(asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
      }
    };
    co_await router.routeConnection(adapter::withPrefix(std::move(rest), std::move(stream)), m,
                                    reply);
    co_return;
  }
  // Plain forwarding: "GET http://host[:port]/path HTTP/1.1" goes to the origin in origin form.
  // The forwarded connection carries this one request: "Connection: close" keeps a later
  // request for another host from reaching this origin.
  const std::string& target = h.second;
  if (target.rfind("http://", 0) != 0) {
    co_await stream->writeAll(asio::buffer(simpleResponse("400 Bad Request")));
    co_return;
  }
  std::string rest = target.substr(7);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!splitHostPort(authority, 80, m.destination)) {
    co_await stream->writeAll(asio::buffer(simpleResponse("400 Bad Request")));
    co_return;
  }
  h.second = path;
  h.remove("Proxy-Authorization");
  h.remove("Proxy-Connection");
  h.remove("Keep-Alive");
  h.set("Connection", "close");
  if (!h.field("Host")) h.set("Host", authority);
  std::string forwarded = h.serialize() + reader.takeBuffered();
  handOff();
  co_await router.routeConnection(adapter::withPrefix(std::move(forwarded), std::move(stream)), m,
                                  failReply);
}

}  // namespace engine::protocol::mixed
