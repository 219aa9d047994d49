#include "app/utils/link_parser.h"

#include <gtest/gtest.h>

#include "app/utils/uri.h"

namespace app::utils {
namespace {

std::string base64(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (s.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    unsigned v =
        (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

TEST(LinkParser, ParseTable) {
  struct Case {
    std::string text;
    std::optional<ProfileLink> want;
  };
  const Case cases[] = {
      // Plain addresses of the three schemes.
      {"https://sub.example.com/api/v1/sub?token=abc&name=My%20Sub",
       ProfileLink{"My Sub", "https://sub.example.com/api/v1/sub?token=abc&name=My%20Sub"}},
      {"  http://sub.example.com/s  ", ProfileLink{"", "http://sub.example.com/s"}},
      {"ftp://files.example.org/profile.json",
       ProfileLink{"", "ftp://files.example.org/profile.json"}},
      {"HTTPS://Sub.Example.COM/Path?name=a+b",
       ProfileLink{"a b", "https://sub.example.com/Path?name=a+b"}},
      {"https://user:pw@sub.example.com:8443/s",
       ProfileLink{"", "https://user:pw@sub.example.com:8443/s"}},
      // Import links.
      {"clash://install-config?url=https%3A%2F%2Fsub.example.com%2Fs%3Fa%3D1",
       ProfileLink{"", "https://sub.example.com/s?a=1"}},
      {"clashmeta://install-config?url=https%3A%2F%2Fx.example.com&name=Work",
       ProfileLink{"Work", "https://x.example.com"}},
      {"sing-box://import-remote-profile?url=https%3A%2F%2Fx.example.com%2Fa#frag&name=ignored",
       ProfileLink{"", "https://x.example.com/a"}},
      {"sing-box://import-remote-profile?name=Tok%20yo&url=https://x.example.com/a",
       ProfileLink{"Tok yo", "https://x.example.com/a"}},
      {"CLASH://Install-Config?url=u", ProfileLink{"", "u"}},  // scheme and host are lower-cased
      {" clash://install-config?url=u ", ProfileLink{"", "u"}},
      {"clash://install-config?url=", ProfileLink{"", ""}},
      {"clash://install-config?url=a&url=b", ProfileLink{"", "b"}},
      // Not import links.
      {"sing-box://install-config?url=u", std::nullopt},
      {"clash://import-remote-profile?url=u", std::nullopt},
      {"clash://install-config?name=n", std::nullopt},
      {"clash://install-config", std::nullopt},
      {"clash://x@install-config?url=u", std::nullopt},
      {"clash://install-config:80?url=u", std::nullopt},
      {"clash:install-config?url=u", std::nullopt},
      {"clash:///install-config?url=u", std::nullopt},
      {"clashx://install-config?url=u", std::nullopt},
      {"install-config?url=u", std::nullopt},
      {"http://localhost:8080/sub", std::nullopt},
      {"vless://uuid@host.example.com:443#n", std::nullopt},
      {"", std::nullopt},
      {"clash://install-config?url=%zz", std::nullopt},
      {std::string("clash://install-config?url=a\0b", 30), std::nullopt},
      {"clash://install-config?url=" + std::string(100000, 'a'),
       ProfileLink{"", std::string(100000, 'a')}},
      {"https://" + std::string(100000, 'a') + "!", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = LinkParser::parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.text.substr(0, 80) << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text.substr(0, 80);
  }
}

TEST(LinkParser, AnAddressThatIsNoValidUriIsAnError) {
  for (std::string_view text : {"https://example.com:abc/", "https://example.com x/y",
                                "https://example.com/%zz", "https://example.com:99999/"}) {
    auto got = LinkParser::parse(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
}

TEST(LinkParser, SafeDecodeBase64) {
  const std::pair<std::string, std::string> cases[] = {
      {base64("vless://a@b.example.com#x"), "vless://a@b.example.com#x"},
      {"aGVsbG8", "hello"},       // padding optional
      {"aGVs\nbG8=\n", "hello"},  // line breaks ignored
      {"not base64!", "not base64!"},
      {"vless://a@b#c", "vless://a@b#c"},
      {"aGVsbG8=aGVsbG8=", "aGVsbG8=aGVsbG8="},  // data after padding
      {"a", "a"},
      {"", ""},
      {base64("\xC3\x28"), base64("\xC3\x28")},  // invalid UTF-8 inside
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeDecodeBase64(in), want) << in;
  EXPECT_EQ(safeDecodeBase64("-_8"), "-_8");  // URL-safe alphabet, but not UTF-8: unchanged
  EXPECT_EQ(safeDecodeBase64("w6k"), "\xC3\xA9");
  EXPECT_EQ(safeDecodeBase64("fn5-"), "~~~");  // URL-safe alphabet
  EXPECT_EQ(safeDecodeBase64("fn5+"), "~~~");
}

TEST(LinkParser, ProtocolNamesContent) {
  struct Case {
    std::string content;
    std::string name;
  };
  const Case cases[] = {
      {base64("vless://id@h.example.com:443?security=tls#My%20Server&&detour=other\nss://"
              "x@y:1#second"),
       "My Server"},
      {"vmess://eyJhZGQiOiJ4In0=#Named\nvless://a@b#c", "VMess"},
      {"# comment\nnot a link\nvless://a@b:1#", ""},  // an empty fragment names it ""
      {"trojan://pw@h:443", "Trojan"},
      {"unknown://x#y\nhy2://a@b#Fast+One", "Fast+One"},  // "+" stays
      {"ssh://u@h#A\r\nwg://k@h#B\r\n", "A"},
      {"https://example.com#x\nfoo bar", "Unknown"},
      {"", "Unknown"},
      {"hysteria://h#%E2%9C%93", "\xE2\x9C\x93"},
      {"ssconf://h", "Shadowsocks"},
      {"tuic://h", "TUIC"},
      {"hysteria2://h", "Hysteria2"},
      {"hy://h", "Hysteria"},
      {"warp://auto", "Warp"},
  };
  for (const Case& c : cases) {
    auto got = LinkParser::protocol(c.content, nullptr);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name) << c.content;
    EXPECT_EQ(got->content, safeDecodeBase64(c.content));
  }
  const std::string plain = "vless://a@b#c";
  EXPECT_EQ(LinkParser::protocol(plain, nullptr)->content, plain);
}

TEST(LinkParser, ProtocolPrefersTheHeaderName) {
  std::string seen;
  auto reader = [&](std::string_view content) -> std::expected<std::string, std::string> {
    seen = content;
    if (content.find("bad") != std::string_view::npos) return std::unexpected("bad interval");
    if (content.find("title") != std::string_view::npos) return "From Header";
    return "Remote Profile";
  };
  EXPECT_EQ(LinkParser::protocol("#profile-title: x\nvless://a@b#Link", reader)->name,
            "From Header");
  EXPECT_EQ(seen, "#profile-title: x\nvless://a@b#Link");  // the reader gets the argument itself
  EXPECT_EQ(LinkParser::protocol("vless://a@b#Link", reader)->name, "Link");
  auto failed = LinkParser::protocol("bad\nvless://a@b#Link", reader);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "bad interval");
}

TEST(LinkParser, ShareLink) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://sub.example.com/api/sub?token=abc", "My Sub",
       "https://sub.example.com/api/sub?token=abc#My%20Sub"},
      {"https://sub.example.com/s#old", "new", "https://sub.example.com/s#new"},
      {"https://u:p@sub.example.com:8443/s", "n", "https://sub.example.com:8443/s#n"},
      {"https://sub.example.com:443/s", "n", "https://sub.example.com/s#n"},
      {"http://u@sub.example.com:80/s?t=1", "n", "http://sub.example.com/s?t=1#n"},
      {"http://sub.example.com:8080/s", "n", "http://sub.example.com:8080/s#n"},
      {"https://sub.example.com/s", "50% off/#1", "https://sub.example.com/s#50%25%20off/%231"},
      {"https://sub.example.com/s", "", "https://sub.example.com/s#"},
      {"https://sub.example.com:bad/s", "n", ""},
      {"https://sub.example.com/%zz", "n", ""},
  };
  for (const auto& [url, name, want] : cases)
    EXPECT_EQ(LinkParser::generateSubShareLink(url, name), want) << url;
  // What the share link carries comes back out of the link parser.
  auto back =
      LinkParser::parse(LinkParser::generateSubShareLink("https://s.example.com/x?name=A", "B"));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->name, "A");
}

TEST(Uri, ParseAndWriteBack) {
  auto uri = parseUri("HTTPS://User@Host.Example:8080/a%20b/c?x=1&y=%2F#frag");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->scheme, "https");
  EXPECT_EQ(uri->userInfo, "User");
  EXPECT_EQ(uri->host, "host.example");
  EXPECT_EQ(uri->port, 8080u);
  EXPECT_EQ(uri->path, "/a%20b/c");
  EXPECT_EQ(uri->queryParameter("y"), "/");
  EXPECT_EQ(uri->queryParameter("z"), std::nullopt);
  EXPECT_EQ(uri->fragment, "frag");
  EXPECT_EQ(uri->toString(), "https://User@host.example:8080/a%20b/c?x=1&y=%2F#frag");
  EXPECT_EQ(parseUri("https://[::1]:443/")->host, "[::1]");
  EXPECT_EQ(parseUri("https://h/p q")->toString(), "https://h/p%20q");
  EXPECT_FALSE(parseUri("1http://h").has_value());
  EXPECT_FALSE(parseUri("https://h:65536").has_value());
  EXPECT_FALSE(parseUri("https://h\x01").has_value());
  EXPECT_TRUE(parseUri("no-scheme/path").has_value());
}

}  // namespace
}  // namespace app::utils
