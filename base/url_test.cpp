#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

using std::nullopt;

TEST(Url, SplitsEveryPartAsWritten) {
  struct Case {
    std::string text;
    std::string scheme;
    std::optional<std::string> userinfo, host, port;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"https://h.example/a/b?x=1#top", "https", nullopt, "h.example", nullopt, "/a/b", "x=1",
       "top"},
      // IPv6 literals lose their brackets; a port after them is split off.
      {"http://[2001:db8::1]:8080/x", "http", nullopt, "2001:db8::1", "8080", "/x", nullopt,
       nullopt},
      {"tls://[::ffff:1.2.3.4]", "tls", nullopt, "::ffff:1.2.3.4", nullopt, "", nullopt, nullopt},
      // The user information ends at the last "@" and may hold ":" and further "@".
      {"ss://me@corp:p@ss:w@h.example:443", "ss", "me@corp:p@ss:w", "h.example", "443", "", nullopt,
       nullopt},
      // No port, an empty port, an empty path, an empty query and fragment.
      {"http://h", "http", nullopt, "h", nullopt, "", nullopt, nullopt},
      {"http://h:/", "http", nullopt, "h", "", "/", nullopt, nullopt},
      {"http://h?#", "http", nullopt, "h", nullopt, "", "", ""},
      // Digits beyond 65535 are still a port by the syntax; callers set the range.
      {"udp://h:99999", "udp", nullopt, "h", "99999", "", nullopt, nullopt},
      // Escapes and case stay as written.
      {"HTTPS://Us%40er@H.Example/a%20b?q=%2F#f%C3%A9", "HTTPS", "Us%40er", "H.Example", nullopt,
       "/a%20b", "q=%2F", "f%C3%A9"},
      // The fragment starts at the first "#", the query at the first "?" before it.
      {"https://h/p?a?b#c#d", "https", nullopt, "h", nullopt, "/p", "a?b", "c#d"},
      {"https://h#/not/path", "https", nullopt, "h", nullopt, "", nullopt, "/not/path"},
      // An empty host (file URLs) and references without an authority or a scheme.
      {"file:///etc/x", "file", nullopt, "", nullopt, "/etc/x", nullopt, nullopt},
      {"mailto:a@b.example", "mailto", nullopt, nullopt, nullopt, "a@b.example", nullopt, nullopt},
      {"no-scheme/path:x", "", nullopt, nullopt, nullopt, "no-scheme/path:x", nullopt, nullopt},
      {"//h.example/p", "", nullopt, "h.example", nullopt, "/p", nullopt, nullopt},
      {"https://h/p q", "https", nullopt, "h", nullopt, "/p q", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
  }
}

TEST(Url, RefusesMalformedTextNamingWhatIsWrong) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"https://h/\r\nX-Injected: 1", "a control character in the URL"},
      {std::string("https://h/\0", 11), "a control character in the URL"},
      {"1http://h", "invalid scheme"},
      {"ht_tp://h", "invalid scheme"},
      {"http://[::1/", "missing ']' after an IPv6 host"},
      {"http://[not-v6]/", "invalid IPv6 host"},
      {"http://[1::2::3]/", "invalid IPv6 host"},
      {"http://[::1]8080/", "invalid character after an IPv6 host"},
      {"http://::1/", "an IPv6 host must be in brackets"},
      {"http://h.test:8a/", "invalid port \"8a\""},
      {"http://a b/", "invalid character in host"},
      {"http://h<x>/", "invalid character in host"},
      {"http://h%zz/", "invalid percent-encoding in host"},
      {"http://u%2@h/", "invalid percent-encoding in user information"},
      {"http://h/a%2", "invalid percent-encoding in path"},
      {"http://h/?a=%", "invalid percent-encoding in query"},
      {"http://h/#%g0", "invalid percent-encoding in fragment"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error(), c.error) << c.text;
  }
  // The error never quotes the text: it may hold a password.
  auto secret = parseUrl("http://user:hunter2@h:x/");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().find("hunter2"), std::string::npos) << secret.error();
}

TEST(Url, GivesTheHostAsWrittenAndThePortAsANumber) {
  struct Case {
    std::string text, hostText;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://[::1]:0/", "[::1]", 0},
      {"http://h:65535", "h", 65535},
      {"http://h:65536", "h", nullopt},
      {"http://h:000080", "h", nullopt},  // longer than any port is written
      {"http://h:", "h", nullopt},
      {"http://h", "h", nullopt},
      {"mailto:x", "", nullopt},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->hostText(), c.hostText) << c.text;
    EXPECT_EQ(url->portNumber(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace base
