/*
 * Holds one JSON document and serves it as a tree and as text, turning user actions into edits of
 * it. A tree edit looks its node up with `find`, changes it in place and ends in `changed`, which
 * redraws and restarts the report timer. Typed text waits on the same timer and replaces the
 * document if it parses. Expansion and search results are kept beside the document as path texts,
 * paths and keys, so `rows` can derive the visible tree afresh on each call. `rebuild` commits an
 * open field before the view is told to draw.
 */
#include "app/features/profile/model/json_editor_model.h"
#include "base/ascii_case.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace app::features::profile::details {
namespace {

// The key of an entry just inserted into an object. `rows` marks it for editing and `openField`
// shows it as empty text. A second insertion before a rename lands on the same key and replaces
// its value.
constexpr char kNewKey[] = "new_key_added";
constexpr char kOutboundsPath[] = "config.outbounds";
// `choose` splits a menu value at the first occurrence of this text and then skips 3 characters,
// its length, so the two must change together.
constexpr char kSnippetSeparator[] = "___";

// The replace handler writes U+FFFD where a string holds invalid UTF-8; the default handler would
// throw instead. An indent of -1 gives the compact one-line form.
std::string dumpText(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string elementText(const PathElement& e) {
  if (const auto* key = std::get_if<std::string>(&e)) return *key;
  return std::to_string(std::get<std::size_t>(e));
}

NodeKind kindOf(const Json& v) {
  if (v.is_object()) return NodeKind::object;
  if (v.is_array()) return NodeKind::array;
  return NodeKind::scalar;
}

Path child(const Path& path, PathElement e) {
  Path out = path;
  out.push_back(std::move(e));
  return out;
}

// An opening bracket writes its own indent even when it follows a key. At depth 1 a list thus has
// three spaces between the colon and the bracket: one from the separator, two from the indent. The
// comma and the line break are left to the caller, which knows whether another element follows.
void writeValue(const Json& v, int depth, std::string& out) {
  const std::string indent(2 * depth, ' ');
  const std::string inner = indent + "  ";
  if (v.is_object()) {
    out += indent + "{\n";
    std::size_t i = 0;
    for (auto& [key, value] : v.items()) {
      out += inner + dumpText(Json(key)) + ": ";
      writeValue(value, depth + 1, out);
      if (++i < v.size()) out += ",";
      out += "\n";
    }
    out += indent + "}";
  } else if (v.is_array()) {
    out += indent + "[\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Containers indent themselves in the recursive call, so the indent is added here for
      // scalars alone.
      if (!v[i].is_structured()) out += inner;
      writeValue(v[i], depth + 1, out);
      if (i + 1 < v.size()) out += ",";
      out += "\n";
    }
    out += indent + "]";
  } else if (v.is_string()) {
    out += dumpText(v);
  } else {
    out += plainText(v);
  }
}

}  // namespace

std::string pathText(const Path& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += elementText(path[i]);
  }
  return out + "]";
}

std::string keyPath(const Path& path) {
  std::string out;
  for (auto& e : path) {
    // Indices are skipped, so an array and its direct elements share a key path: [config,
    // outbounds] and [config, outbounds, 0] both give "config.outbounds". Code that must tell them
    // apart also looks at the node's kind.
    if (!std::holds_alternative<std::string>(e)) continue;
    if (!out.empty()) out += ".";
    out += std::get<std::string>(e);
  }
  return out;
}

std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += plainText(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto& [key, value] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += key + ": " + plainText(value);
    }
    return out + "}";
  }
  return dumpText(v);
}

std::string stringifyData(const Json& value) {
  std::string out;
  writeValue(value, 0, out);
  return out;
}

std::string copyText(const Json& value) { return dumpText(value, 1); }

std::string childSummary(const Json& v, bool expanded) {
  if (v.is_array()) return "[" + std::to_string(v.size()) + "]";
  if (!v.is_object() || expanded) return "";
  std::string out = "{";
  // `contains` comes first because reading a missing key of a const object is undefined in
  // nlohmann/json.
  if (v.contains("type")) out += plainText(v["type"]);
  out += " [";
  if (v.contains("tag")) {
    out += plainText(v["tag"]);
  } else {
    // The first 20 bytes of the plain text replace a missing tag: an object holding just tls with
    // enabled true gives "{ [{tls: {enabled: true...]}".
    out += plainText(v).substr(0, 20) + "...";
  }
  return out + "]}";
}

// Tries hexadecimal, integer and decimal in turn and falls back to the trimmed text. Integers go
// before decimals because the decimal pattern also matches "1080" and would store it as 1080.0.
Json fieldValue(std::string_view input) {
  const std::string text(base::trim(input));
  static const std::regex kInteger(R"([+-]?[0-9]+)");
  static const std::regex kHex(R"([+-]?0[xX][0-9a-fA-F]+)");
  static const std::regex kDecimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  if (std::regex_match(text, kHex)) {
    // `from_chars` takes neither a "0x" prefix nor a plus sign, so parsing starts after the x and
    // the sign is applied at the end: "-0x10" gives -16. Digits that overflow a signed 64-bit
    // value leave the input as text.
    const bool negative = text[0] == '-';
    const std::size_t digits = text.find_first_of("xX") + 1;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + digits, text.data() + text.size(), value, 16);
    if (ec == std::errc() && end == text.data() + text.size()) return negative ? -value : value;
    return text;
  }
  if (std::regex_match(text, kInteger)) {
    std::int64_t value = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    // An integer too large for 64 bits fails this check and drops through to the decimal branch:
    // "9223372036854775808" becomes a floating-point value.
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  if (std::regex_match(text, kDecimal)) {
    const double value = std::strtod(text.c_str(), nullptr);
    // "1e999" overflows to infinity, which JSON cannot express, so it stays text.
    if (std::isfinite(value)) return value;
  }
  return text;
}

std::string valueListHint(const std::string& keyPath) {
  std::string shown = keyPath;
  // Each pass shortens the text, so the loop ends. The dot after the removed part stays:
  // "config.outbounds.type" gives "Select .type".
  for (auto at = shown.find(kOutboundsPath); at != std::string::npos;
       at = shown.find(kOutboundsPath)) {
    shown.erase(at, std::string_view(kOutboundsPath).size());
  }
  return "Select " + shown;
}

std::vector<MenuRow> optionsMenu(const std::string& keyPath, NodeKind kind) {
  using Kind = MenuRow::Kind;
  const MenuRow divider{Kind::divider, "", ""};
  const bool isRoot = keyPath == "config";
  // An outbound in the list has the same key path as the list, so the kind decides: the array
  // offers templates, an object element offers snippets.
  const bool isOutbounds = kind == NodeKind::array && keyPath == kOutboundsPath;
  std::vector<MenuRow> rows;
  if (!isRoot && kind == NodeKind::object) rows.push_back({Kind::heading, "Insert", ""});
  if (!isRoot && kind == NodeKind::array) rows.push_back({Kind::heading, "Append", ""});
  if (isOutbounds) {
    for (auto& name : EditorTemplates::templateNames()) rows.push_back({Kind::item, name, name});
    rows.push_back(divider);
  }
  if (kind == NodeKind::object) {
    for (auto& group : EditorTemplates::snippetGroups()) {
      if (group.keyPath == keyPath) {
        for (auto& [name, value] : group.snippets) {
          rows.push_back({Kind::item, name, group.keyPath + kSnippetSeparator + name});
        }
      }
      // A divider follows each group, even one for another key path that added no items, so
      // dividers can stand side by side.
      rows.push_back(divider);
    }
  }
  if (!isRoot && (kind == NodeKind::object || (kind == NodeKind::array && !isOutbounds))) {
    rows.push_back({Kind::item, "String", "string"});
    rows.push_back({Kind::item, "Number", "num"});
    rows.push_back({Kind::item, "Boolean", "bool"});
    rows.push_back({Kind::item, "object", "map"});
    rows.push_back({Kind::item, "List", "list"});
  }
  rows.push_back(divider);
  if (!isRoot && !isOutbounds) rows.push_back({Kind::item, "Delete", "delete"});
  return rows;
}

// Text that does not parse leaves a null document and `hasDocument_` false; `rows` and `find` then
// yield nothing until `setText` brings valid text. The expanded paths are recorded without a
// check, since a path text with no matching node has no effect on the rows.
JsonEditorModel::JsonEditorModel(std::string_view initialText, Options options, tk::Clock& clock,
                                 OnChanged onChanged, RandomBytes random)
    : options_(std::move(options)),
      clock_(clock),
      onChanged_(std::move(onChanged)),
      random_(std::move(random)) {
  try {
    data_ = Json::parse(initialText);
    hasDocument_ = true;
  } catch (const Json::exception&) {
    data_ = nullptr;
  }
  const Path root{std::string("config")};
  expanded_.insert(pathText(root));
  for (auto& key : options_.initiallyExpanded) expanded_.insert(pathText(child(root, key)));
  text_ = stringifyData(data_);
}

// Committing a field leads through `changed` back into this method. The recursion ends there
// because `leaveField` has already cleared the field, but `onRebuild` can run twice for one
// action.
void JsonEditorModel::rebuild() {
  flushField();
  if (onRebuild) onRebuild();
}

void JsonEditorModel::changed() {
  rebuild();
  // Each edit restarts the timer, so a burst of edits gives one report. `setText` uses the same
  // timer, so a tree edit also drops a parse that is still waiting.
  editTimer_.start(clock_, options_.debounce, [this] {
    if (onChanged_) onChanged_(Json::parse(dumpText(data_)));
  });
}

void JsonEditorModel::setView(Editors view) {
  // The text is laid out anew on entry, so earlier text that never parsed is dropped, while
  // `parseError_` stays as it was.
  if (view == Editors::text) text_ = stringifyData(data_);
  view_ = view;
  rebuild();
}

void JsonEditorModel::setText(std::string text) {
  text_ = std::move(text);
  editTimer_.start(clock_, options_.debounce, [this] {
    try {
      // `parse` throws before the assignment, so bad text leaves the last good document in place
      // and is not reported.
      data_ = Json::parse(text_);
      hasDocument_ = true;
      parseError_ = false;
      if (onChanged_) onChanged_(data_);
    } catch (const Json::exception&) {
      parseError_ = true;
    }
    rebuild();
  });
}

void JsonEditorModel::format() {
  text_ = stringifyData(data_);
  rebuild();
}

// Starts at index 1, since element 0 names the root and is not compared. The checks precede each
// step because `operator[]` on a mutable object would insert a missing key. The pointer leads into
// `data_`, and a later edit can invalidate it.
Json* JsonEditorModel::find(const Path& path) {
  if (path.empty() || !hasDocument_) return nullptr;
  Json* at = &data_;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (const auto* key = std::get_if<std::string>(&path[i])) {
      if (!at->is_object() || !at->contains(*key)) return nullptr;
      at = &(*at)[*key];
    } else {
      std::size_t index = std::get<std::size_t>(path[i]);
      if (!at->is_array() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    }
  }
  return at;
}

Json* JsonEditorModel::parentOf(const Path& path) {
  if (path.size() < 2) return nullptr;
  return find(Path(path.begin(), path.end() - 1));
}

bool JsonEditorModel::isExpanded(const Path& path) const {
  return expanded_.contains(pathText(path));
}

// Visits the tree depth first, parents before children, and enters expanded containers only.
// `offsetOf` relies on this order to turn a path into a row number.
std::vector<EditorRow> JsonEditorModel::rows() const {
  std::vector<EditorRow> out;
  if (!hasDocument_) return out;
  std::function<void(const Path&, const Json&, int, bool)> visit =
      [&](const Path& path, const Json& value, int indent, bool parentIsArray) {
        EditorRow row;
        row.path = path;
        row.key = elementText(path.back());
        row.keyEditable = path.size() > 1 && !parentIsArray;
        row.parentIsArray = parentIsArray;
        row.kind = kindOf(value);
        row.indent = indent;
        // Compared by key text alone, so an entry of the same name elsewhere in the tree is
        // highlighted too.
        row.highlighted = matchedKeys_.contains(row.key);
        row.startsEditing = row.keyEditable && row.key == kNewKey;
        if (row.kind == NodeKind::scalar) {
          row.value = value;
          row.valueList = EditorTemplates::valueList(keyPath(path));
          out.push_back(std::move(row));
          return;
        }
        row.expanded = isExpanded(path);
        row.summary = childSummary(value, row.expanded);
        const bool expanded = row.expanded;
        out.push_back(std::move(row));
        if (!expanded) return;
        if (value.is_object()) {
          for (auto& [key, v] : value.items()) visit(child(path, key), v, indent + 18, false);
        } else {
          for (std::size_t i = 0; i < value.size(); ++i) {
            visit(child(path, i), value[i], indent + 18, true);
          }
        }
      };
  visit(Path{std::string("config")}, data_, 18, false);
  return out;
}

void JsonEditorModel::toggle(const Path& path) {
  const std::string key = pathText(path);
  // `erase` answers 0 when the path was not expanded, and only then is it added.
  if (!expanded_.erase(key)) expanded_.insert(key);
  rebuild();
}

void JsonEditorModel::expandAll() {
  expanded_.clear();
  std::function<void(const Path&, const Json&)> mark = [&](const Path& path, const Json& v) {
    if (!v.is_structured()) return;
    expanded_.insert(pathText(path));
    if (v.is_object()) {
      for (auto& [key, value] : v.items()) mark(child(path, key), value);
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) mark(child(path, i), v[i]);
    }
  };
  const Path root{std::string("config")};
  // Covers a root that is not a container, for which `mark` returns without adding it.
  expanded_.insert(pathText(root));
  mark(root, data_);
  rebuild();
}

void JsonEditorModel::collapseAll() {
  expanded_.clear();
  rebuild();
}

void JsonEditorModel::openField(const Path& path, bool isKey) {
  // Reopening the same field keeps the text typed so far; going on would commit it.
  if (field_ && field_->path == path && field_->isKey == isKey) return;
  flushField();
  // Looked up after the flush, because committing the previous field may have renamed an entry on
  // this path.
  const Json* value = find(path);
  if (!value) return;
  std::string original;
  if (isKey) {
    original = elementText(path.back());
    if (original == kNewKey) original.clear();
  } else {
    original = plainText(*value);
  }
  field_ = OpenField{path, isKey, original, original};
}

void JsonEditorModel::typeInField(std::string text) {
  if (field_) field_->current = std::move(text);
}

bool JsonEditorModel::leaveField() {
  if (!field_) return true;
  OpenField field = std::move(*field_);
  // Cleared before the edit, which rebuilds: `flushField` would otherwise find the field still
  // open and commit it again without end.
  field_.reset();
  if (field.isKey) return renameKey(field.path, std::string(base::trim(field.current)));
  // Only an edited text changes the value: leaving "5" untouched keeps the text "5".
  if (field.current == field.original) return true;
  setValue(field.path, fieldValue(field.current));
  return true;
}

void JsonEditorModel::flushField() {
  if (field_) leaveField();
}

void JsonEditorModel::setValue(const Path& path, Json value) {
  Json* target = find(path);
  if (!target || path.size() < 2) return;
  *target = std::move(value);
  changed();
}

bool JsonEditorModel::renameKey(const Path& path, const std::string& newKey) {
  if (path.size() < 2) {
    changed();  // the root keeps its name
    return true;
  }
  Json* parent = parentOf(path);
  const auto* oldKey = std::get_if<std::string>(&path.back());
  if (!parent || !parent->is_object() || !oldKey || !parent->contains(*oldKey)) return false;
  if (newKey != *oldKey && parent->contains(newKey)) {
    // Renaming onto another entry would silently drop that entry.
    rebuild();
    return false;
  }
  Json value = std::move((*parent)[*oldKey]);
  // Erased before the new entry is written. With an unchanged name the reverse order would write
  // to the old entry and then erase it.
  parent->erase(*oldKey);
  (*parent)[newKey] = std::move(value);
  changed();
  return true;
}

// Tries the menu value as a delete, a plain value, a template and a snippet, in that order. A
// value that fits none of these, or not this node, adds nothing and starts no report. The open
// field is committed first because that may rename the node looked up next.
void JsonEditorModel::choose(const Path& path, const std::string& menuValue) {
  flushField();
  Json* node = find(path);
  if (!node) return;
  const std::string kp = keyPath(path);
  const bool isOutbounds = node->is_array() && kp == kOutboundsPath;
  if (menuValue == "delete") {
    Json* parent = parentOf(path);
    if (!parent || isOutbounds) return;
    if (const auto* key = std::get_if<std::string>(&path.back())) {
      parent->erase(*key);
    } else {
      parent->erase(std::get<std::size_t>(path.back()));
    }
    changed();
    return;
  }
  if (auto simple = EditorTemplates::simpleValue(menuValue)) {
    if (node->is_object()) {
      (*node)[kNewKey] = std::move(*simple);
    } else if (node->is_array()) {
      node->push_back(std::move(*simple));
    } else {
      return;
    }
  } else if (auto instance =
                 isOutbounds ? EditorTemplates::instantiate(menuValue, random_) : std::nullopt) {
    node->push_back(std::move(*instance));
  } else if (auto at = menuValue.find(kSnippetSeparator); at != std::string::npos) {
    if (!node->is_object()) return;
    // In "config.outbounds.tls___fragment" the separator is at 20, so the group is the first 20
    // characters and the name starts at 23.
    auto snippet = EditorTemplates::snippet(std::string_view(menuValue).substr(0, at),
                                            std::string_view(menuValue).substr(at + 3));
    if (!snippet) return;
    for (auto& [key, value] : snippet->items()) (*node)[key] = value;
  } else {
    return;
  }
  // The node opens so that what was added (and a new key waiting for its name) is seen.
  expanded_.insert(pathText(path));
  changed();
}

void JsonEditorModel::setSearchText(std::string text) {
  searchText_ = std::move(text);
  searchTimer_.start(clock_, options_.searchDebounce, [this] { runSearch(); });
}

// Walks the whole document, collapsed parts included. An entry counts once if its key or its
// string value contains the wanted text, ignoring ASCII case. Numbers and booleans can match by
// key only, and strings directly in an array are passed over.
void JsonEditorModel::runSearch() {
  matchedKeys_.clear();
  matchedPaths_.clear();
  currentResult_.reset();
  if (searchText_.empty()) {
    // No count means no search is active; a count of 0 means a search without matches.
    resultCount_.reset();
    rebuild();
    return;
  }
  int count = 0;
  const std::string wanted = base::asciiLower(searchText_);
  std::function<void(const Path&, const Json&)> walk = [&](const Path& path, const Json& v) {
    if (v.is_object()) {
      for (auto& [key, value] : v.items()) {
        const bool matches =
            base::asciiLower(key).find(wanted) != std::string::npos ||
            (value.is_string() &&
             base::asciiLower(value.get<std::string>()).find(wanted) != std::string::npos);
        if (matches) {
          ++count;
          matchedKeys_.insert(key);
          matchedPaths_.push_back(child(path, key));
        }
        if (value.is_structured()) walk(child(path, key), value);
      }
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i].is_structured()) walk(child(path, i), v[i]);
      }
    }
  };
  if (hasDocument_) walk(Path{std::string("config")}, data_);
  resultCount_ = count;
  rebuild();
  if (count > 0) {
    currentResult_ = 0;
    scrollTo(0);
  }
}

void JsonEditorModel::searchAction(SearchActions action) {
  if (matchedKeys_.empty() || matchedPaths_.empty()) return;
  const std::size_t last = matchedPaths_.size() - 1;
  if (action == SearchActions::next) {
    // Both directions wrap. With two results `last` is 1, so next from 1 gives 0 and prev from 0
    // gives 1. Without a current result, next takes the first and prev the last.
    currentResult_ = !currentResult_ || *currentResult_ >= last ? 0 : *currentResult_ + 1;
  } else {
    currentResult_ = !currentResult_ || *currentResult_ == 0 ? last : *currentResult_ - 1;
  }
  scrollTo(*currentResult_);
}

void JsonEditorModel::expandParents(const Path& path, bool* changedAny) {
  // Opens the proper prefixes only: for [config, outbounds, 1, type] these are the root, outbounds
  // and element 1, not the result itself.
  for (std::size_t n = 1; n < path.size(); ++n) {
    if (expanded_.insert(pathText(Path(path.begin(), path.begin() + n))).second) {
      *changedAny = true;
    }
  }
}

void JsonEditorModel::scrollTo(std::size_t result) {
  // Copied because the timer fires later, when another search may have replaced `matchedPaths_`.
  // The offset is likewise computed at that time, from the rows then visible.
  const Path path = matchedPaths_.at(result);
  bool changedAny = false;
  expandParents(path, &changedAny);
  if (changedAny) rebuild();
  scrollTimer_.start(clock_, options_.scrollDelay, [this, path] {
    if (onScrollTo) onScrollTo(offsetOf(path));
  });
}

double JsonEditorModel::offsetOf(const Path& path) const {
  const auto all = rows();
  // Rows count from 1, so the fifth row gives 30 * 5 - 90 = 60 and the first gives -60. A path
  // that is not visible counts as the last row.
  std::size_t row = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == path) {
      row = i + 1;
      break;
    }
  }
  return kEditorRowHeight * static_cast<double>(row) - 3.0 * kEditorRowHeight;
}

}  // namespace app::features::profile::details
