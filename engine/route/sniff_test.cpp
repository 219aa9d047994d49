#include <gtest/gtest.h>

#include "engine/route/sniff.h"

namespace engine::route {
namespace {

// A minimal ClientHello record carrying the server name `name`.
std::string clientHello(const std::string& name) {
  auto u16 = [](std::size_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  std::string sni = std::string(1, '\0') + u16(name.size()) + name;
  std::string ext = u16(0) + u16(sni.size() + 2) + u16(sni.size()) + sni;
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                     u16(2) + std::string("\x13\x01", 2) + std::string("\x01\x00", 2) +
                     u16(ext.size()) + ext;
  std::string hs = std::string(1, '\x01') + '\0' + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

TEST(Sniff, TlsServerName) {
  EXPECT_EQ(tlsServerName(clientHello("WWW.Example.test")), "www.example.test");
  std::string hello = clientHello("a.test");
  for (std::size_t n = 0; n + 1 < hello.size(); ++n) EXPECT_FALSE(tlsServerName(hello.substr(0, n))) << n;
  EXPECT_FALSE(tlsServerName("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(tlsServerName(clientHello("bad name")));
}

TEST(Sniff, HttpHostAndDns) {
  struct Case { const char* head; std::optional<std::string> want; } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.test:8080\r\n\r\n", "example.test"},
      {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nhost: [::1]:80\r\n\r\n", "::1"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"\x16\x03\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(httpHost(c.head), c.want) << c.head;
  std::string q = std::string("\x00\x1e\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 14) +
                  std::string("\x07" "example\x04test\x00\x00\x01\x00\x01", 18);
  EXPECT_TRUE(looksLikeDnsStream(q));
  EXPECT_FALSE(looksLikeDnsStream(q.substr(0, 10)));
  adapter::Metadata m;
  EXPECT_TRUE(makeHttpSniffer()->sniff("GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", m));
  EXPECT_EQ(m.protocol, "http");
  EXPECT_EQ(m.sniffedHost, "h.test");
}

}  // namespace
}  // namespace engine::route
