#include "app/utils/validators.h"

#include <cstdint>
#include <vector>

namespace app::utils {

namespace {

// The text as UTF-16 code units, the unit in which web-form address patterns count characters (a
// character outside the Basic Multilingual Plane is two units). Bytes that are no valid UTF-8
// become U+FFFD.
std::vector<char16_t> toUtf16(std::string_view s) {
  std::vector<char16_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xF4) {
      len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::uint32_t v = c & (0x3F >> (len - 1));
      bool ok = i + len <= s.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        unsigned char cc = s[i + k];
        ok = (cc & 0xC0) == 0x80;
        v = (v << 6) | (cc & 0x3F);
      }
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool isLineTerminator(char16_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

// White space as web-form patterns and trimming know it.
bool isSpace(char16_t c) {
  switch (c) {
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return isLineTerminator(c) || (c >= 0x2000 && c <= 0x200A);
  }
}

bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }
// A letter of a host name: a-z or any unit from U+00A1 up.
bool isLetter(char16_t c) { return (c >= 'a' && c <= 'z') || c >= 0xA1; }
bool isLabelChar(char16_t c) { return isLetter(c) || isDigit(c); }

// The host part runs as a set of automaton states advanced once per character, with a fresh start
// state added wherever a host may begin (after "://" and after each "@" that can end the user
// information). The host only has to match a prefix of the rest of the text, since anything
// without a line break may follow it, so the text is accepted as soon as a host is complete.
//
// Name hosts: label ("." label)* "." letter letter, where a label is runs of letters and digits
// joined by single hyphens.
enum NameState : std::uint32_t {
  kNameStart = 1u << 0,  // nothing read
  kInLabel = 1u << 1,    // inside a label, after a letter or digit
  kAfterHyphen = 1u << 2,
  kAfterDot = 1u << 3,  // after the dot that ends a complete label
  kTld1 = 1u << 4,      // one letter of the last label read
  kNameDone = 1u << 5,
};

std::uint32_t stepName(std::uint32_t states, char16_t c) {
  std::uint32_t next = 0;
  bool label = isLabelChar(c);
  if (label && (states & (kNameStart | kInLabel | kAfterHyphen | kAfterDot))) next |= kInLabel;
  if (c == '-' && (states & kInLabel)) next |= kAfterHyphen;
  if (c == '.' && (states & kInLabel)) next |= kAfterDot;
  if (isLetter(c) && (states & kAfterDot)) next |= kTld1;
  if (isLetter(c) && (states & kTld1)) next |= kNameDone;
  return next;
}

// Address hosts: four groups of one to three digits separated by dots. State bit (group * 4 +
// digits read in the group), groups 0 to 3, digits 0 to 3.
constexpr std::uint32_t ipBit(int group, int digits) { return 1u << (group * 4 + digits); }
constexpr std::uint32_t kIpStart = ipBit(0, 0);

std::uint32_t stepIp(std::uint32_t states, char16_t c) {
  std::uint32_t next = 0;
  for (int g = 0; g < 4; ++g) {
    for (int d = 0; d < 4; ++d) {
      if (!(states & ipBit(g, d))) continue;
      if (isDigit(c) && d < 3) next |= ipBit(g, d + 1);
      if (c == '.' && d >= 1 && g < 3) next |= ipBit(g + 1, 0);
    }
  }
  return next;
}

bool ipDone(std::uint32_t states) { return states & (ipBit(3, 1) | ipBit(3, 2) | ipBit(3, 3)); }

}  // namespace

bool isUrl(std::string_view text) {
  std::vector<char16_t> s = toUtf16(text);
  std::size_t begin = 0, end = s.size();
  while (begin < end && isSpace(s[begin])) ++begin;
  while (end > begin && isSpace(s[end - 1])) --end;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char16_t>(s[i] - 'A' + 'a');
    // Nothing of the address may hold a line break: not the user information, not the host, and
    // not what follows.
    if (isLineTerminator(s[i])) return false;
  }
  auto startsWith = [&](std::u16string_view prefix) {
    if (end - begin < prefix.size()) return false;
    return std::u16string_view(s.data() + begin, prefix.size()) == prefix;
  };
  std::size_t pos;
  if (startsWith(u"http://")) {
    pos = begin + 7;
  } else if (startsWith(u"https://")) {
    pos = begin + 8;
  } else if (startsWith(u"ftp://")) {
    pos = begin + 6;
  } else {
    return false;
  }
  std::uint32_t name = kNameStart, ip = kIpStart;
  // Whether s[pos..i) is a non-empty run without white space, so an "@" at i can end the user
  // information.
  bool userRun = true;
  for (std::size_t i = pos; i < end; ++i) {
    char16_t c = s[i];
    name = stepName(name, c);
    ip = stepIp(ip, c);
    if ((name & kNameDone) || ipDone(ip)) return true;
    if (isSpace(c)) userRun = false;
    if (c == '@' && userRun && i > pos) {
      name |= kNameStart;
      ip |= kIpStart;
    }
  }
  return false;
}

bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace app::utils
