#include "engine/transport/httpupgrade/http_upgrade_stream.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace engine::transport {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Header values come from the configuration; a line break inside one would inject headers.
void checkHeaderText(const std::string& s) {
  if (s.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("transport header or path contains a line break");
  }
}

}  // namespace

std::string upgradeRequest(const TransportSettings& settings, const std::string& defaultHost,
                           const std::string& path, const std::string& upgrade,
                           const std::string& extraHeaders) {
  std::string host = settings.host.empty() ? defaultHost : settings.host;
  for (const auto& [k, v] : settings.headers) {
    if (lower(k) == "host") host = v;
  }
  std::string p = path.empty() ? "/" : path;
  if (p.front() != '/') p = "/" + p;
  checkHeaderText(p);
  checkHeaderText(host);
  std::string req = "GET " + p + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: " + upgrade + "\r\n" + extraHeaders;
  for (const auto& [k, v] : settings.headers) {
    if (lower(k) == "host") continue;
    checkHeaderText(k);
    checkHeaderText(v);
    req += k + ": " + v + "\r\n";
  }
  return req + "\r\n";
}

adapter::Task<UpgradeResponse> exchangeUpgrade(adapter::Stream& stream, const std::string& request,
                                               const std::string& what) {
  co_await stream.writeAll(boost::asio::buffer(request));
  std::string head;
  std::vector<char> buf(4096);
  std::size_t end;
  for (;;) {
    std::size_t n = co_await stream.readSome(boost::asio::buffer(buf));
    if (n == 0) throw std::runtime_error(what + ": the server closed the connection");
    head.append(buf.data(), n);
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > 16 * 1024) throw std::runtime_error(what + ": response head too long");
  }
  UpgradeResponse r;
  r.rest.assign(head.begin() + std::ptrdiff_t(end + 4), head.end());
  head.resize(end);
  std::size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) {
    throw std::runtime_error(what + ": not an HTTP response");
  }
  r.status = std::atoi(status.c_str() + 9);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = e + 2;
  }
  if (r.status != 101) {
    throw std::runtime_error(what + ": the server answered \"" + status + "\"");
  }
  co_return r;
}

adapter::Task<std::size_t> PrefixedStream::readSome(boost::asio::mutable_buffer buf) {
  if (pos_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  auto result = co_await inner_->readSome(buf);
  co_return result;
}

adapter::Task<adapter::StreamPtr> httpUpgrade(adapter::StreamPtr inner,
                                              const TransportSettings& settings,
                                              const std::string& host) {
  std::string req = upgradeRequest(settings, host, settings.path, "websocket", "");
  auto resp = co_await exchangeUpgrade(*inner, req, "httpupgrade");
  if (resp.rest.empty()) co_return inner;
  co_return std::make_unique<PrefixedStream>(std::move(inner), std::move(resp.rest));
}

}  // namespace engine::transport
