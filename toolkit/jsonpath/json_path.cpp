#include "toolkit/jsonpath/json_path.h"

#include <cstdint>
#include <cstdio>

namespace tk::jsonpath {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameFirst(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool isNameChar(unsigned char c) { return isNameFirst(c) || (c >= '0' && c <= '9'); }

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<std::vector<std::string>, ParseError> run() {
    std::vector<std::string> members;
    if (pos_ >= text_.size() || text_[pos_] != '$') return fail("a query starts with \"$\"");
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '.') {
        ++pos_;
        auto name = shorthand();
        if (!name) return std::unexpected(name.error());
        members.push_back(std::move(*name));
      } else if (c == '[') {
        ++pos_;
        skipBlanks();
        auto name = stringLiteral();
        if (!name) return std::unexpected(name.error());
        skipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != ']') return fail("expected \"]\"");
        ++pos_;
        members.push_back(std::move(*name));
      } else if (isBlank(c)) {
        // Blanks may separate segments.
        skipBlanks();
      } else {
        return fail("only member-name selectors are supported");
      }
    }
    return members;
  }

 private:
  std::unexpected<ParseError> fail(std::string message) const {
    return std::unexpected(ParseError{std::move(message), pos_});
  }

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }

  std::expected<std::string, ParseError> shorthand() {
    size_t start = pos_;
    if (pos_ >= text_.size() || !isNameFirst(static_cast<unsigned char>(text_[pos_]))) {
      return fail("expected a member name after \".\"");
    }
    while (pos_ < text_.size() && isNameChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::expected<uint32_t, ParseError> hex4() {
    if (pos_ + 4 > text_.size()) return fail("incomplete \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') {
        value |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        value |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        value |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        --pos_;
        return fail("invalid hexadecimal digit in \\u escape");
      }
    }
    return value;
  }

  std::expected<std::string, ParseError> stringLiteral() {
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
      return fail("expected a quoted member name");
    }
    const char quote = text_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == static_cast<unsigned char>(quote)) {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '/':
          out += '/';
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
        case '"':
          // Only the enclosing quote may be escaped.
          if (e != quote) {
            --pos_;
            return fail("invalid escape");
          }
          out += e;
          break;
        case 'u': {
          auto high = hex4();
          if (!high) return std::unexpected(high.error());
          uint32_t cp = *high;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("unpaired high surrogate");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("unpaired high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::expected<JsonPath, ParseError> JsonPath::parse(std::string_view text) {
  auto members = Parser(text).run();
  if (!members) return std::unexpected(members.error());
  return JsonPath(std::move(*members));
}

JsonPath JsonPath::ofMembers(std::vector<std::string> names) { return JsonPath(std::move(names)); }

JsonPath JsonPath::fromDottedKey(std::string_view key) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    names.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return JsonPath(std::move(names));
}

std::string JsonPath::toString() const {
  std::string out = "$";
  for (const std::string& name : members_) {
    out += "['";
    for (unsigned char c : name) {
      switch (c) {
        case '\'':
          out += "\\'";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += "']";
  }
  return out;
}

}  // namespace tk::jsonpath
