// The one loopback HTTP/1.1 server of every layer's tests (header-only). It listens on a free
// 127.0.0.1 port and answers each request from the replies the test set for its path (matched
// without the query): a fixed reply, or a queue whose replies are used once each in order (the last
// one stays once the queue is down to it), or a handler that makes the reply from the request (used
// when no reply is set for the path, so a test can script a path over a handler's logic). A reply
// may carry repeated headers (several cookies), redirect, wait before answering, send its body
// slowly in pieces, never answer (`hang`, released when the server stops), or send its body again
// and again without a length until the client hangs up (`endless`). A reply with an ETag answers
// 304 to a request whose If-None-Match names it. A HEAD request and a 204 reply get no body (a 204
// no Content-Length either). Every request is recorded (method, target, headers, body). With
// `requireUserAgent` set, a request whose User-Agent differs gets 403. Every answer closes its
// connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"

namespace base::testing {

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // names may repeat
  std::string body{};
  std::chrono::milliseconds delay{0};  // before the status line is sent
  // Sends the body in pieces of `chunkBytes` with `chunkPause` between them (0: at once).
  std::size_t chunkBytes = 0;
  std::chrono::milliseconds chunkPause{0};
  bool hang = false;     // read the request, never answer
  bool endless = false;  // no Content-Length; the body repeated until the client goes away
  std::optional<std::string> etag{};

  static TestReply ok(std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return TestReply{200, std::move(headers), std::move(body)};
  }
  static TestReply redirect(std::string location, int status = 302) {
    return TestReply{status, {{"Location", std::move(location)}}, ""};
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (equalNoCase(k, name)) return v;
    }
    return std::nullopt;
  }
  static bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

class TestHttpServer {
 public:
  TestHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 32) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test HTTP server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("test HTTP server: pipe");
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& pathAndQuery = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }

  // The reply for every request to `path` from now on.
  void set(const std::string& path, TestReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = {std::move(reply)};
  }
  // Replies used one per request, in order; the last one answers every later request.
  void queue(const std::string& path, std::vector<TestReply> replies) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::deque<TestReply>(replies.begin(), replies.end());
  }
  // A handler answering requests to `path` for which no reply is set. It runs on the server's
  // connection thread, without the server's lock held.
  using Handler = std::function<TestReply(const RecordedRequest&)>;
  void handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  // Drops the replies set for `path`, so its handler (if any) answers again.
  // The reply of every path that has neither a reply nor a handler (404 when unset).
  void setFallback(TestReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
  }
  void clear(const std::string& path) {
    std::lock_guard lock(mutex_);
    replies_.erase(path);
  }
  // Requests whose User-Agent is not exactly `agent` get 403.
  void requireUserAgent(std::string agent) {
    std::lock_guard lock(mutex_);
    userAgent_ = std::move(agent);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t count(const std::string& path) const { return requests(path).size(); }
  // The last request to `path`; an empty one (no method) when none came.
  RecordedRequest lastRequest(const std::string& path) const {
    auto all = requests(path);
    return all.empty() ? RecordedRequest{} : all.back();
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, conn] {
        serve(conn);
        ::close(conn);
      });
    }
  }

  // Waits up to `d` unless the server stops first; answers false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  static bool writeAll(int conn, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(conn, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int conn) {
    std::string data;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;  // a port probe or a dropped client
      data.append(buf, static_cast<std::size_t>(n));
    }
    RecordedRequest req = parseHead(data.substr(0, headEnd));
    std::size_t want = 0;
    if (auto length = req.header("Content-Length")) want = std::stoul(*length);
    std::string body = data.substr(headEnd + 4);
    while (body.size() < want) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    req.body = body;

    TestReply reply;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = replies_.find(req.path);
      auto h = handlers_.find(req.path);
      if ((it == replies_.end() || it->second.empty()) && h != handlers_.end()) {
        handler = h->second;
      } else if (it == replies_.end() || it->second.empty()) {
        reply = fallback_.value_or(TestReply{404, {}, "no reply for " + req.path});
      } else {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      if (userAgent_ && req.header("User-Agent") != userAgent_) {
        reply = TestReply{403, {}, "unexpected user agent"};
        handler = nullptr;
      }
    }
    if (handler) reply = handler(req);
    if (reply.hang) {
      pause(std::chrono::hours(24));
      return;
    }
    if (!pause(reply.delay)) return;
    if (reply.etag && req.header("If-None-Match") == *reply.etag) {
      reply.status = 304;
      reply.body.clear();
    }
    const bool noContent = reply.status == 204;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.endless && !noContent) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n";
    if (reply.etag) head += "ETag: " + *reply.etag + "\r\n";
    for (auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!writeAll(conn, head) || noContent || req.method == "HEAD") return;
    if (reply.endless) {
      pollfd p{stop_[0], POLLIN, 0};
      while (!reply.body.empty() && ::poll(&p, 1, 0) == 0 && writeAll(conn, reply.body)) {
      }
      return;
    }
    if (reply.chunkBytes == 0) {
      writeAll(conn, reply.body);
      return;
    }
    for (std::size_t at = 0; at < reply.body.size(); at += reply.chunkBytes) {
      if (at > 0 && !pause(reply.chunkPause)) return;
      if (!writeAll(conn, reply.body.substr(at, reply.chunkBytes))) return;
    }
  }

  static RecordedRequest parseHead(const std::string& head) {
    RecordedRequest r;
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    std::size_t a = first.find(' ');
    std::size_t b = first.find(' ', a + 1);
    r.method = first.substr(0, a);
    r.target = first.substr(a + 1, b - a - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        r.headers.emplace_back(line.substr(0, colon),
                               base::trimStart(std::string_view(line).substr(colon + 1), " "));
      }
      at = end + 2;
    }
    return r;
  }

  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 304:
        return "Not Modified";
      case 403:
        return "Forbidden";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 405:
        return "Method Not Allowed";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, std::deque<TestReply>> replies_;
  std::map<std::string, Handler> handlers_;
  std::optional<TestReply> fallback_;
  std::optional<std::string> userAgent_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace base::testing
