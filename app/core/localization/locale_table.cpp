#include "app/core/localization/locale_table.h"

namespace app::core::localization {

namespace {

template <typename Find>
std::expected<std::string, std::string> fill(const LocaleTable& table, std::size_t index,
                                             Find find) {
  const TextEntry& entry = table.entries[index];
  std::string out;
  for (const TextSegment& segment : entry.segments) {
    switch (segment.kind) {
      case SegmentKind::kText:
        out += segment.text;
        break;
      case SegmentKind::kLink:
        out += plainText(table, segment.link);
        break;
      case SegmentKind::kParam: {
        const TranslationArg* arg = find(segment.text);
        if (!arg) {
          return std::unexpected("missing parameter \"" + std::string(segment.text) + "\" of " +
                                 std::string(entry.key));
        }
        out += arg->text();
        break;
      }
      case SegmentKind::kSpan:
        out += segment.label;
        break;
    }
  }
  return out;
}

template <typename Find>
std::expected<std::vector<TextSpan>, std::string> spans(const LocaleTable& table, std::size_t index,
                                                        Find find) {
  const TextEntry& entry = table.entries[index];
  // Check every builder first, so a missing one calls none.
  for (const TextSegment& segment : entry.segments) {
    if (segment.kind == SegmentKind::kSpan && !find(segment.text)) {
      return std::unexpected("missing span builder \"" + std::string(segment.text) + "\" of " +
                             std::string(entry.key));
    }
  }
  std::vector<TextSpan> out;
  for (const TextSegment& segment : entry.segments) {
    switch (segment.kind) {
      case SegmentKind::kText:
        out.push_back({std::string(segment.text), {}});
        break;
      case SegmentKind::kLink:
        out.push_back({plainText(table, segment.link), {}});
        break;
      case SegmentKind::kParam:
        break;  // the generator never puts parameters into rich texts
      case SegmentKind::kSpan: {
        std::string label =
            segment.link == kNoLink ? std::string(segment.label) : plainText(table, segment.link);
        out.push_back((*find(segment.text))(label));
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string plainText(const LocaleTable& table, std::size_t index) {
  // Plain entries have no parameters, so filling cannot fail.
  return fill(table, index, [](std::string_view) -> const TranslationArg* { return nullptr; })
      .value_or(std::string());
}

std::expected<std::string, std::string> formatText(const LocaleTable& table, std::size_t index,
                                                   std::initializer_list<NamedArg> args) {
  return fill(table, index, [&](std::string_view name) -> const TranslationArg* {
    for (const auto& [n, v] : args) {
      if (n == name) return v;
    }
    return nullptr;
  });
}

std::expected<std::string, std::string> formatText(const LocaleTable& table, std::size_t index,
                                                   const TranslationArgs& args) {
  return fill(table, index, [&](std::string_view name) -> const TranslationArg* {
    auto it = args.find(name);
    return it == args.end() ? nullptr : &it->second;
  });
}

std::expected<std::vector<TextSpan>, std::string> richText(
    const LocaleTable& table, std::size_t index, std::initializer_list<NamedBuilder> builders) {
  return spans(table, index, [&](std::string_view name) -> const SpanBuilder* {
    for (const auto& [n, b] : builders) {
      if (n == name) return b;
    }
    return nullptr;
  });
}

std::expected<std::vector<TextSpan>, std::string> richText(const LocaleTable& table,
                                                           std::size_t index,
                                                           const SpanBuilders& builders) {
  return spans(table, index, [&](std::string_view name) -> const SpanBuilder* {
    auto it = builders.find(name);
    return it == builders.end() ? nullptr : &it->second;
  });
}

std::optional<TranslationValue> lookup(const LocaleTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const TextEntry& entry = table.entries[i];
    if (entry.key != key) continue;
    const LocaleTable* t = &table;
    switch (entry.kind) {
      case EntryKind::kPlain:
        return TranslationValue(plainText(table, i));
      case EntryKind::kParameterised:
        return TranslationValue(ParameterisedText(
            [t, i](const TranslationArgs& args) { return formatText(*t, i, args); }));
      case EntryKind::kRich:
        return TranslationValue(
            RichText([t, i](const SpanBuilders& builders) { return richText(*t, i, builders); }));
    }
  }
  return std::nullopt;
}

}  // namespace app::core::localization
