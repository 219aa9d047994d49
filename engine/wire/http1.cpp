#include "engine/exec/coro_warnings.h"
#include "engine/wire/http1.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/text.h"

namespace engine::adapter::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

void checkText(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("HTTP request text holds a line break");
}

void checkRequest(const Head& h) {
  checkText(h.first);
  checkText(h.second);
  checkText(h.third);
  for (const auto& [k, v] : h.fields) {
    if (!isToken(k)) throw std::invalid_argument("HTTP header name \"" + k + "\" is not a token");
    checkText(v);
  }
}

[[noreturn]] void closedEarly() { throw std::runtime_error("connection closed early"); }

bool isEof(const boost::system::system_error& e) { return e.code() == boost::asio::error::eof; }

// A decimal or hexadecimal number of at most `digits` digits; -1 when malformed.
long long number(std::string_view s, int base, std::size_t digits) {
  if (s.empty() || s.size() > digits) return -1;
  long long v = 0;
  for (unsigned char c : s) {
    int d = std::isdigit(c)                  ? c - '0'
            : base == 16 && std::isxdigit(c) ? std::tolower(c) - 'a' + 10
                                             : -1;
    if (d < 0) return -1;
    v = v * base + d;
  }
  return v;
}

[[noreturn]] void overLimit() { throw std::runtime_error("body over the limit"); }

Task<std::string> readChunked(StreamReader& reader, std::size_t maxBody) {
  std::string body;
  for (;;) {
    std::string line;
    try {
      line = co_await reader.readUntil("\r\n", 1024);
    } catch (const std::runtime_error&) {  // no line end within the limit
      throw std::runtime_error("bad chunk");
    }
    std::string_view size(line.data(), line.find_first_of(";\r"));
    long long n = number(base::trim(size, base::kAsciiBlanks), 16, 8);
    if (n < 0) throw std::runtime_error("bad chunk");
    if (body.size() + static_cast<std::size_t>(n) > maxBody) overLimit();
    if (n == 0) break;
    std::size_t at = body.size();
    body.resize(at + static_cast<std::size_t>(n));
    co_await reader.readExact(body.data() + at, static_cast<std::size_t>(n));
    char crlf[2];
    co_await reader.readExact(crlf, 2);
    if (crlf[0] != '\r' || crlf[1] != '\n') throw std::runtime_error("bad chunk");
  }
  // Trailer fields, up to the blank line.
  for (std::size_t total = 0;;) {
    std::string line = co_await reader.readUntil("\r\n", 8192);
    if (line == "\r\n") break;
    if ((total += line.size()) > 8192) throw std::runtime_error("bad chunk");
  }
  co_return body;
}

}  // namespace

const std::string* Head::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (sameName(k, name)) return &v;
  return nullptr;
}

void Head::remove(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return sameName(f.first, name); });
}

void Head::set(const std::string& name, const std::string& value) {
  remove(name);
  fields.emplace_back(name, value);
}

std::string Head::serialize() const {
  std::string out = first + " " + second + " " + third + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::string Response::statusLine() const {
  std::string out = head.first + " " + head.second;
  if (!head.third.empty()) out += " " + head.third;
  return out;
}

Head parseHead(const std::string& text) {
  Head h;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string::npos) throw std::runtime_error("malformed HTTP head");
  std::string line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  if (sp1 == std::string::npos) throw std::runtime_error("malformed HTTP start line");
  auto sp2 = line.find(' ', sp1 + 1);
  h.first = line.substr(0, sp1);
  if (sp2 == std::string::npos) {
    h.second = line.substr(sp1 + 1);
  } else {
    h.second = line.substr(sp1 + 1, sp2 - sp1 - 1);
    h.third = line.substr(sp2 + 1);
  }
  if (h.first.empty() || h.second.empty()) throw std::runtime_error("malformed HTTP start line");
  std::size_t pos = eol + 2;
  while (pos < text.size()) {
    std::size_t next = text.find("\r\n", pos);
    if (next == std::string::npos || next == pos) break;
    std::string_view f(text.data() + pos, next - pos);
    auto colon = f.find(':');
    if (colon == std::string::npos || colon == 0) throw std::runtime_error("malformed HTTP header");
    h.fields.emplace_back(std::string(f.substr(0, colon)),
                          std::string(base::trim(f.substr(colon + 1), base::kAsciiBlanks)));
    pos = next + 2;
  }
  return h;
}

Head requestHead(std::string method, std::string target, std::string host,
                 std::vector<std::pair<std::string, std::string>> fields) {
  Head h{std::move(method), std::move(target), "HTTP/1.1", {}};
  h.fields.reserve(fields.size() + 1);
  h.fields.emplace_back("Host", std::move(host));
  for (auto& f : fields) h.fields.push_back(std::move(f));
  checkRequest(h);
  return h;
}

Task<void> writeRequest(Stream& stream, const Head& head, std::string_view body) {
  checkRequest(head);
  std::string text = head.serialize();
  text += body;
  co_await stream.writeAll(boost::asio::buffer(text));
}

Task<Response> readResponseHead(StreamReader& reader, std::size_t maxHead) {
  std::string text;
  try {
    text = co_await reader.readUntil("\r\n\r\n", maxHead);
  } catch (const boost::system::system_error& e) {
    if (isEof(e)) closedEarly();
    throw;
  } catch (const std::runtime_error&) {
    throw std::runtime_error("response head too long");
  }
  if (!text.starts_with("HTTP/1.")) throw std::runtime_error("not an HTTP response");
  Response r;
  r.head = parseHead(text);
  r.status = static_cast<int>(number(r.head.second, 10, 3));
  if (r.head.second.size() != 3 || r.status < 100) throw std::runtime_error("not an HTTP response");
  co_return r;
}

Task<std::string> readBody(StreamReader& reader, const Response& r, std::size_t maxBody) {
  if (r.status < 200 || r.status == 204 || r.status == 304) co_return std::string();
  const std::string* te = r.head.field("Transfer-Encoding");
  const std::string* cl = r.head.field("Content-Length");
  try {
    if (te && strcasestr(te->c_str(), "chunked")) co_return co_await readChunked(reader, maxBody);
    std::string body;
    if (cl) {
      long long n = number(*cl, 10, 18);
      if (n < 0) throw std::runtime_error("bad Content-Length");
      if (static_cast<unsigned long long>(n) > maxBody) overLimit();
      body.resize(static_cast<std::size_t>(n));
      co_await reader.readExact(body.data(), body.size());
      co_return body;
    }
    // No length: the body runs to the end of the connection.
    for (;;) {
      std::string more = co_await reader.readSome();
      if (more.empty()) break;
      if (body.size() + more.size() > maxBody) overLimit();
      body += more;
    }
    co_return body;
  } catch (const boost::system::system_error& e) {
    if (isEof(e)) closedEarly();
    throw;
  }
}

bool keepsConnection(const Response& r) {
  bool close = r.head.first != "HTTP/1.1", keepAlive = false;
  if (const std::string* c = r.head.field("Connection")) {
    std::string_view rest = *c;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string token(base::trim(rest.substr(0, comma), base::kAsciiBlanks));
      if (sameName(token, "close")) return false;
      if (sameName(token, "keep-alive")) keepAlive = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (close && !keepAlive) return false;
  if (r.status < 200 || r.status == 204 || r.status == 304) return r.status != 101;
  const std::string* te = r.head.field("Transfer-Encoding");
  if (te) return strcasestr(te->c_str(), "chunked") != nullptr;
  return r.head.field("Content-Length") != nullptr;
}

Task<Response> exchange(Stream& stream, const Head& request, std::string_view body,
                        const Limits& limits) {
  co_await writeRequest(stream, request, body);
  StreamReader reader(stream);
  Response r = co_await readResponseHead(reader, limits.maxHead);
  // Interim answers ("100 Continue") come before the real one; 101 is the answer to an upgrade.
  while (r.status < 200 && r.status != 101) r = co_await readResponseHead(reader, limits.maxHead);
  if (request.first != "HEAD") r.body = co_await readBody(reader, r, limits.maxBody);
  co_return r;
}

}  // namespace engine::adapter::http
