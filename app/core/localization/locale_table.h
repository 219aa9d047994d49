// The data form of one locale's translation table and the operations that turn its entries into
// texts. The tables themselves are generated at build time from app/i18n/*.json
// (app/gen/strings.h); they live in static storage, so a value built from a table never outlives
// it.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app::core::localization {

// One part of a rich text: its text and, for a span made by a caller's builder, what tapping it
// does.
struct TextSpan {
  std::string text;
  std::function<void()> onTap;  // empty for fixed spans
};

// Receives the label of a link and returns the span that shows it.
using SpanBuilder = std::function<TextSpan(std::string_view label)>;

// The value of a named parameter: a text, or a whole number written in plain decimal digits.
class TranslationArg {
 public:
  TranslationArg(std::string_view text) : text_(text) {}
  TranslationArg(const char* text) : text_(text) {}
  TranslationArg(const std::string& text) : text_(text) {}
  template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) TranslationArg(T number)
      : text_(std::to_string(number)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using TranslationArgs = std::map<std::string, TranslationArg, std::less<>>;
using SpanBuilders = std::map<std::string, SpanBuilder, std::less<>>;

// What the lookup by key hands out for a parameterised or rich text: a function that builds it from
// named arguments, failing with a message when one is missing.
using ParameterisedText =
    std::function<std::expected<std::string, std::string>(const TranslationArgs&)>;
using RichText =
    std::function<std::expected<std::vector<TextSpan>, std::string>(const SpanBuilders&)>;
using TranslationValue = std::variant<std::string, ParameterisedText, RichText>;

enum class EntryKind : std::uint8_t { kPlain, kParameterised, kRich };

enum class SegmentKind : std::uint8_t {
  kText,   // `text` is fixed
  kParam,  // `text` names a parameter
  kLink,   // the text of entry `link` of the same table
  kSpan,   // `text` names a span builder; its label is `label`, or entry `link` when set
};

inline constexpr std::uint16_t kNoLink = 0xFFFF;

struct TextSegment {
  SegmentKind kind;
  std::string_view text;
  std::string_view label;
  std::uint16_t link;
};

struct TextEntry {
  std::string_view key;  // the dotted key path
  EntryKind kind;
  std::span<const TextSegment> segments;
  std::span<const std::string_view> names;  // parameters or span builders, in English order
};

struct LocaleTable {
  std::string_view locale;  // the `AppLocale` name
  std::span<const TextEntry> entries;
};

// Named arguments as the typed accessors pass them.
using NamedArg = std::pair<std::string_view, const TranslationArg*>;
using NamedBuilder = std::pair<std::string_view, const SpanBuilder*>;

// The text of a plain entry, linked texts filled in from the same table.
std::string plainText(const LocaleTable& table, std::size_t index);
// A parameterised entry with its arguments; fails when one of its parameters is not given.
std::expected<std::string, std::string> formatText(const LocaleTable& table, std::size_t index,
                                                   std::initializer_list<NamedArg> args);
std::expected<std::string, std::string> formatText(const LocaleTable& table, std::size_t index,
                                                   const TranslationArgs& args);
// A rich entry's spans; each builder is called once per link. Fails when a builder is missing.
std::expected<std::vector<TextSpan>, std::string> richText(
    const LocaleTable& table, std::size_t index, std::initializer_list<NamedBuilder> builders);
std::expected<std::vector<TextSpan>, std::string> richText(const LocaleTable& table,
                                                           std::size_t index,
                                                           const SpanBuilders& builders);
// The entry whose key equals `key` exactly, as a value; nothing for any other string.
std::optional<TranslationValue> lookup(const LocaleTable& table, std::string_view key);

}  // namespace app::core::localization
