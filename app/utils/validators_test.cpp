#include "app/utils/validators.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace app::utils {
namespace {

TEST(IsUrl, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},
      {"  HTTPS://EXAMPLE.COM/Path?Q=1  ", true},  // trimmed and lower-cased first
      {"http://example.com", true},
      {"ftp://files.example.org/pub", true},
      {"http://1.2.3.4", true},
      {"http://1.2.3.4.5", true},  // whatever follows a complete host is accepted
      {"http://255.255.255.255:8080/x", true},
      {"http://user:pass@example.com", true},
      {"http://a@b@example.com", true},
      {"http://example.com:12345678", true},  // the port is not restricted
      {"http://example.com any text", true},
      {"http://sub-domain.x-y.example.co", true},
      {"http://münchen.de", true},
      {"http://example.xn", true},
      {"http://localhost:8080", false},  // one label only
      {"http://127.0.0.1", true},
      {"http://1.2.3", false},
      {"http://1234.2.3.4", false},
      {"http://example.c", false},  // the last label needs two letters
      {"http://example.c0m", false},
      {"http://example.com1", true},  // "co" already ends a host; "m1" follows it
      {"http://-example.com", false},
      {"http://exa--mple.com", false},
      {"http://example-.com", false},
      {"http://@example.com", false},  // empty user information
      {"http://us er@example.com", false},
      {"http://example.com\nx", false},
      {"http://example.com\r", true},             // trimmed
      {"http://exa\xE2\x80\xA8mple.com", false},  // U+2028 is a line break
      {"http:/example.com", false},
      {"mailto://example.com", false},
      {"sing-box://import-remote-profile?url=x", false},
      {"example.com", false},
      {"", false},
      {"http://", false},
      {"http://a.\xF0\x9F\x98\x80", true},  // one character outside the BMP counts twice
      {"http://a.\xC3\xA9", false},         // a single letter last label
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isUrl(text), want) << "'" << text << "'";
}

// The address pattern as a backtracking engine runs it, restricted to ASCII input.
bool referenceIsUrl(std::string text) {
  static const std::regex pattern(
      R"(^(?:(?:https?|ftp):\/\/)(?:\S+(?::\S*)?@)?(?:(?:[0-9]{1,3}\.){3}[0-9]{1,3}|(?:(?:[a-z0-9]+-?)*[a-z0-9]+)(?:\.(?:[a-z0-9]+-?)*[a-z0-9]+)*(?:\.(?:[a-z]{2,})))(?::\d{2,5})?(?:\/[^\s]*)?#?.*$)",
      std::regex::ECMAScript);
  auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
  auto first = std::find_if(text.begin(), text.end(), notSpace);
  auto last = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  std::string trimmed = first < last ? std::string(first, last) : std::string();
  for (char& c : trimmed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::regex_search(trimmed, pattern);
}

TEST(IsUrl, AgreesWithTheBacktrackingPatternOnShortInputs) {
  std::mt19937 rng(20251215);
  const std::string alphabet = "aZ1.-@: /\n";
  const std::string prefixes[] = {"http://", "https://", "ftp://", "htp://", " HTTP://"};
  for (int n = 0; n < 20000; ++n) {
    std::string text = prefixes[rng() % 5];
    int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(isUrl(text), referenceIsUrl(text)) << "'" << text << "'";
  }
}

TEST(IsUrl, LongHostileInputsAreAnsweredAtOnce) {
  // Inputs that make the backtracking pattern try exponentially many ways to split the labels.
  const std::string a(200000, 'a');
  EXPECT_FALSE(isUrl("http://" + a + "!"));
  EXPECT_FALSE(isUrl("http://" + a + ".a"));
  std::string dashes;
  for (int i = 0; i < 50000; ++i) dashes += "a-";
  EXPECT_FALSE(isUrl("http://" + dashes));
  std::string ats;
  for (int i = 0; i < 50000; ++i) ats += "@a.";
  EXPECT_FALSE(isUrl("http://" + ats + "1"));
  EXPECT_TRUE(isUrl("http://" + ats + "bc"));
  std::string digits;
  for (int i = 0; i < 50000; ++i) digits += "1.";
  EXPECT_TRUE(isUrl("http://" + digits));
  EXPECT_FALSE(isUrl("http://" + a + "\n" + a + ".com" + a + "\n"));
}

TEST(IsPort, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"1", true},      {"80", true},   {"65535", true},  {"10808", true},   {"0", false},
      {"65536", false}, {"080", false}, {" 80", false},   {"80 ", false},    {"+80", false},
      {"-1", false},    {"", false},    {"99999", false}, {"123456", false}, {"6553a", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isPort(text), want) << "'" << text << "'";
}

}  // namespace
}  // namespace app::utils
