#include "engine/option/quick_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace engine::option::detail {
namespace {

using Json = nlohmann::ordered_json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool inRange(const char* p, unsigned char lo, unsigned char hi) {
  auto c = static_cast<unsigned char>(*p);
  return c >= lo && c <= hi;
}

// The length of the UTF-8 sequence at `p` when it is one the library accepts (no overlong forms,
// no surrogates, nothing above U+10FFFF), else 0.
int utf8Length(const char* p, const char* end) {
  auto lead = static_cast<unsigned char>(*p);
  auto left = end - p;
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && inRange(p + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return inRange(p + 1, lo, hi) && inRange(p + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(p + 1, lo, hi) && inRange(p + 2, 0x80, 0xBF) && inRange(p + 3, 0x80, 0xBF) ? 4
                                                                                              : 0;
  }
  return 0;
}

class Reader {
 public:
  Reader(std::string_view text, int depthLimit)
      : p_(text.data()),
        end_(text.data() + text.size()),
        limit_(depthLimit),
        members_(static_cast<std::size_t>(depthLimit) + 2),
        items_(static_cast<std::size_t>(depthLimit) + 2) {}

  bool document(Json& out) {
    if (!skipSpace() || p_ == end_) return false;
    if (!value(out, 0)) return false;
    return skipSpace() && p_ == end_;
  }

  // The top-level object with the list under `key` read through into `list`.
  bool deferring(std::string_view key, Json& out, DeferredList& list, bool firstValue) {
    deferKey_ = key;
    deferred_ = &list;
    return topObject(out, firstValue);
  }

  // The top-level object; with `firstValue`, what follows it is not read.
  bool topObject(Json& out, bool firstValue) {
    begin_ = p_;
    if (!skipSpace() || p_ == end_ || *p_ != '{') return false;
    if (!value(out, 0)) return false;
    return firstValue || (skipSpace() && p_ == end_);
  }

 private:
  // Whitespace and "//" or "/* */" comments. False where the library fails or reads the text
  // differently (an unclosed comment, a lone "/", a NUL byte inside a comment).
  bool skipSpace() {
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++p_;
        continue;
      }
      if (c != '/') return true;
      if (end_ - p_ < 2) return false;
      if (p_[1] == '/') {
        for (p_ += 2; p_ < end_ && *p_ != '\n' && *p_ != '\r'; ++p_)
          if (*p_ == '\0') return false;
      } else if (p_[1] == '*') {
        for (p_ += 2;; ++p_) {
          if (p_ == end_ || *p_ == '\0') return false;
          if (*p_ == '*' && end_ - p_ >= 2 && p_[1] == '/') {
            p_ += 2;
            break;
          }
        }
      } else {
        return false;
      }
    }
    return true;
  }

  // At a value (not at the end).
  bool value(Json& out, int depth) {
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out = Json(Json::value_t::string);
        return string(out.get_ref<std::string&>());
      case 't':
        return literal("true", out, Json(true));
      case 'f':
        return literal("false", out, Json(false));
      case 'n':
        return literal("null", out, Json());
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Json& out, Json v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  // The library's grammar; integers in 64 bits as unsigned (or signed when negative), others as
  // doubles. Integers of 19 digits and more, and doubles out of range, are left to the library.
  bool number(Json& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    const char* integerEnd = p_;
    bool isFloat = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      isFloat = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      isFloat = true;
    }
    if (!isFloat) {
      const char* digits = start + (negative ? 1 : 0);
      if (integerEnd - digits > 18) return false;
      std::uint64_t v = 0;
      for (const char* d = digits; d < integerEnd; ++d)
        v = v * 10 + static_cast<unsigned>(*d - '0');
      if (negative)
        out = Json(-static_cast<std::int64_t>(v));
      else
        out = Json(v);
      return true;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc{} || ptr != p_ || !std::isfinite(d)) return false;
    out = Json(d);
    return true;
  }

  // At the opening quote.
  bool string(std::string& s) {
    const char* start = ++p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s.assign(start, p_);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    s.assign(start, p_);
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"':
            s += '"';
            break;
          case '\\':
            s += '\\';
            break;
          case '/':
            s += '/';
            break;
          case 'b':
            s += '\b';
            break;
          case 'f':
            s += '\f';
            break;
          case 'n':
            s += '\n';
            break;
          case 'r':
            s += '\r';
            break;
          case 't':
            s += '\t';
            break;
          default:  // "\u" escapes are left to the library
            return false;
        }
        ++p_;
        continue;
      }
      if (c < 0x80) {
        s += static_cast<char>(c);
        ++p_;
        continue;
      }
      int n = utf8Length(p_, end_);
      if (n == 0) return false;
      s.append(p_, static_cast<std::size_t>(n));
      p_ += n;
    }
    return false;
  }

  // Members gather in a buffer kept per depth, then move once into an object of the right size.
  // A repeated key keeps its first place and takes the later value, as the library does.
  bool object(Json& out, int depth) {
    if (depth > limit_) return false;
    ++p_;
    auto& members = members_[static_cast<std::size_t>(depth)];
    if (!skipSpace() || p_ == end_) return false;
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return false;
        // The key is read into a new last member; a repeated one gives it up for the first.
        auto& added = members.emplace_back();
        if (!string(added.first)) return false;
        if (!skipSpace() || p_ == end_ || *p_ != ':') return false;
        ++p_;
        if (!skipSpace() || p_ == end_) return false;
        // The deferred list's member; a repeated one replaces what the earlier left, list or not.
        bool deferHere = depth == 1 && deferred_ != nullptr && added.first == deferKey_;
        Json* slot = &added.second;
        for (std::size_t m = 0; m + 1 < members.size(); ++m)
          if (members[m].first == added.first) {
            members.pop_back();
            slot = &members[m].second;
            break;
          }
        if (deferHere) {
          deferred_->items.clear();
          deferred_->found = *p_ == '[';
        }
        if (deferHere && deferred_->found) {
          *slot = Json(Json::value_t::array);
          if (!readThrough(depth + 1)) return false;
        } else if (!value(*slot, depth)) {
          return false;
        }
        if (!skipSpace() || p_ == end_) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        if (!skipSpace() || p_ == end_) return false;
      }
    }
    ++p_;
    out = Json(Json::value_t::object);
    auto& container = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    container.reserve(members.size());
    for (auto& [k, v] : members) container.emplace_back(std::move(k), std::move(v));
    members.clear();
    return true;
  }

  // At a list's opening bracket: reads through to its closing one, `item` reading each item.
  template <class Item>
  bool listItems(int depth, const Item& item) {
    if (depth > limit_) return false;
    ++p_;
    if (!skipSpace() || p_ == end_) return false;
    if (*p_ != ']') {
      for (;;) {
        if (!item()) return false;
        if (!skipSpace() || p_ == end_) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
        if (!skipSpace() || p_ == end_) return false;
      }
    }
    ++p_;
    return true;
  }

  bool array(Json& out, int depth) {
    auto& items = items_[static_cast<std::size_t>(depth)];
    if (!listItems(depth, [&] { return value(items.emplace_back(), depth); })) return false;
    out = Json(Json::value_t::array);
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(items.size());
    for (auto& item : items) list.push_back(std::move(item));
    items.clear();
    return true;
  }

  // At a list's opening bracket: reads each item as `array` would, keeping only its place.
  bool readThrough(int depth) {
    return listItems(depth, [&] {
      const char* start = p_;
      Json item;
      if (!value(item, depth)) return false;
      deferred_->items.emplace_back(static_cast<std::size_t>(start - begin_),
                                    static_cast<std::size_t>(p_ - start));
      return true;
    });
  }

  const char* begin_ = nullptr;
  std::string_view deferKey_;
  DeferredList* deferred_ = nullptr;
  const char* p_;
  const char* end_;
  int limit_;
  std::vector<std::vector<std::pair<std::string, Json>>> members_;
  std::vector<std::vector<Json>> items_;
};

}  // namespace

bool quickParseJson(std::string_view text, nlohmann::ordered_json& out, int depthLimit) {
  if (depthLimit < 0) return false;
  Reader reader(text, depthLimit);
  return reader.document(out);
}

bool quickParseJsonDeferring(std::string_view text, std::string_view key,
                             nlohmann::ordered_json& out, DeferredList& list, bool firstValue,
                             int depthLimit) {
  list = DeferredList{};
  if (depthLimit < 0) return false;
  Reader reader(text, depthLimit);
  return reader.deferring(key, out, list, firstValue);
}

bool quickParseJsonFirstObject(std::string_view text, nlohmann::ordered_json& out, int depthLimit) {
  if (depthLimit < 0) return false;
  Reader reader(text, depthLimit);
  return reader.topObject(out, /*firstValue=*/true);
}

void releaseDocument(nlohmann::ordered_json& document, int depthLimit) {
  if (depthLimit <= 0) return;
  if (document.is_object()) {
    for (auto& member : document.get_ref<Json::object_t&>())
      releaseDocument(member.second, depthLimit - 1);
    document.get_ref<Json::object_t&>().clear();
  } else if (document.is_array()) {
    for (auto& item : document.get_ref<Json::array_t&>()) releaseDocument(item, depthLimit - 1);
    document.get_ref<Json::array_t&>().clear();
  }
}

}  // namespace engine::option::detail
