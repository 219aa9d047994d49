#include "engine/adapter/coro_warnings.h"

#include "engine/dns/doh_http1.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "engine/dns/buffered_reader.h"

namespace engine::dns {

namespace asio = boost::asio;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A header value from a head whose names are lower-cased; nullopt when absent.
std::optional<std::string> header(const std::string& lowerHead, const std::string& name) {
  auto p = lowerHead.find("\r\n" + name + ":");
  if (p == std::string::npos) return std::nullopt;
  p += name.size() + 3;
  auto end = lowerHead.find("\r\n", p);
  std::string v = lowerHead.substr(p, end - p);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

bool allDigits(const std::string& s, int base) {
  if (s.empty() || s.size() > 8) return false;
  for (unsigned char c : s)
    if (!(base == 16 ? std::isxdigit(c) : std::isdigit(c))) return false;
  return true;
}

}  // namespace

adapter::Task<std::string> dohExchangeHttp1(adapter::Stream& st, const DohRequest& rq) {
  std::string text = "POST " + rq.path + " HTTP/1.1\r\nHost: " + rq.host +
                     "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message"
                     "\r\nContent-Length: " +
                     std::to_string(rq.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : rq.headers)
    if (!k.empty() && k.find_first_of("\r\n: ") == std::string::npos &&
        v.find_first_of("\r\n") == std::string::npos)
      text += k + ": " + v + "\r\n";
  text += "\r\n" + rq.body;
  co_await st.writeAll(asio::buffer(text));

  BufferedReader reader(st);
  std::string head = lower(co_await reader.readUntil("\r\n\r\n", 16384));
  if (!head.starts_with("http/1.") || head.size() < 12)
    throw std::runtime_error("not an HTTP answer");
  int status = std::atoi(head.c_str() + 9);
  if (status != 200) throw std::runtime_error("HTTP status " + std::to_string(status));
  std::string answer;
  if (auto len = header(head, "content-length")) {
    if (!allDigits(*len, 10) || std::stoul(*len) > kMaxDohAnswer)
      throw std::runtime_error("bad answer length");
    answer.resize(std::stoul(*len));
    co_await reader.readExact(answer.data(), answer.size());
  } else if (header(head, "transfer-encoding").value_or("").find("chunked") != std::string::npos) {
    while (true) {
      std::string line = co_await reader.readUntil("\r\n", 64);
      std::string size = line.substr(0, line.find_first_of(";\r"));
      if (!allDigits(size, 16)) throw std::runtime_error("bad chunk");
      std::size_t n = std::stoul(size, nullptr, 16);
      if (answer.size() + n > kMaxDohAnswer) throw std::runtime_error("answer too long");
      std::string chunk(n + 2, '\0');
      co_await reader.readExact(chunk.data(), chunk.size());
      if (n == 0) break;
      answer.append(chunk, 0, n);
    }
  } else {
    // No length: the body runs to the end of the connection.
    answer = reader.takeBuffered();
    char buf[4096];
    while (answer.size() <= kMaxDohAnswer) {
      std::size_t n = co_await st.readSome(asio::buffer(buf));
      if (n == 0) break;
      answer.append(buf, n);
    }
    if (answer.size() > kMaxDohAnswer) throw std::runtime_error("answer too long");
  }
  co_return answer;
}

}  // namespace engine::dns
