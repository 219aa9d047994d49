#include "engine/option/dns_address.h"

#include <gtest/gtest.h>

namespace engine::option {
namespace {

TEST(DnsAddress, ReadsEveryForm) {
  struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"1.1.1.1", "udp", "1.1.1.1", 53, ""},
      {"1.1.1.1:5353", "udp", "1.1.1.1", 5353, ""},
      {"2606:4700::1111", "udp", "2606:4700::1111", 53, ""},
      {"[2606:4700::1111]:5353", "udp", "2606:4700::1111", 5353, ""},
      {"tcp://8.8.8.8", "tcp", "8.8.8.8", 53, ""},
      {"tls://1.1.1.1", "tls", "1.1.1.1", 853, ""},
      {"quic://dns.example.net:784", "quic", "dns.example.net", 784, ""},
      {"https://1.1.1.1", "https", "1.1.1.1", 443, "/dns-query"},
      {"https://dns.example.com/q", "https", "dns.example.com", 443, "/q"},
      {"HTTPS://dns.example.com:8443/dns-query", "https", "dns.example.com", 8443, "/dns-query"},
      {"h3://dns.example.com", "h3", "dns.example.com", 443, "/dns-query"},
      {"dhcp://auto", "dhcp", "", 0, ""},
      {"dhcp://eth0", "dhcp", "eth0", 0, ""},
      {"rcode://refused", "rcode", "refused", 0, ""},
      {"rcode://NAME_ERROR", "rcode", "name_error", 0, ""},
      {" local ", "local", "", 0, ""},
      {"fakeip", "fakeip", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = parseDnsAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->scheme, c.scheme) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->path, c.path) << c.text;
  }
}

TEST(DnsAddress, RefusesWithTheReason) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty server address"},
      {"ftp://1.1.1.1", "unsupported DNS server scheme: ftp"},
      {"udp://1.1.1.1:0", "invalid server port \"0\""},
      {"1.1.1.1:70000", "invalid server port \"70000\""},
      {"tls://:853", "missing server host"},
      {"rcode://teapot", "unknown DNS answer code \"teapot\""},
      {"[::1", "unclosed [ in server host"},
  };
  for (const auto& c : cases) {
    auto a = parseDnsAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace engine::option
