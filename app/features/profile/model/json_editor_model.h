// The behaviour of the outbound editor without any widget: the working document, its tree rows
// (expansion, summaries, highlighting, drop-down lists), in-place field edits, the options menu
// and its choices (templates, snippets, plain values, delete), the text view with its parse-error
// flag, search with moves between results, and the debounced reports of the document.
//
// The view draws `rows()` and forwards user actions; `onRebuild` tells it to draw again. The
// document is the editor's own: it is decoded once from the initial text and stays authoritative.
// Text typed into an open field is committed before the tree is rebuilt, so no rebuild drops it.
// Main loop thread only; timers run on the given clock and are cancelled with the model.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/features/profile/model/editor_templates.h"
#include "toolkit/async/clock.h"

namespace app::features::profile::details {

// A path from the root "config" down to a value: keys (texts) and array indices.
using PathElement = std::variant<std::string, std::size_t>;
using Path = std::vector<PathElement>;

enum class Editors { tree, text };
enum class SearchActions { next, prev };
enum class NodeKind { object, array, scalar };

// "[config, outbounds, 0, tls]".
std::string pathText(const Path& path);
// The text elements joined by ".": "config.outbounds.tls".
std::string keyPath(const Path& path);
// The plain text form: texts without quotes, 1.0 for whole floating-point values, containers as
// "[a, b]" and "{k: v}".
std::string plainText(const Json& value);
// The text view's layout of the document (two spaces per level).
std::string stringifyData(const Json& value);
// "Copy": one space per level, the usual encoder layout.
std::string copyText(const Json& value);
// A collapsed container's summary: "[3]" for arrays, "{vless [proxy-a]}" for objects ("" while an
// object is expanded).
std::string childSummary(const Json& value, bool expanded);
// The value a left field stores: a number for a finite number (decimal, 0x hexadecimal, fraction
// or exponent), the trimmed text otherwise.
Json fieldValue(std::string_view text);
// The drop-down hint: "Select " and the key path without "config.outbounds".
std::string valueListHint(const std::string& keyPath);

// The height of one row of the editor in pixels: the view draws rows this high and the model's
// scroll offsets count in them.
inline constexpr int kEditorRowHeight = 30;

struct MenuRow {
  enum class Kind { heading, item, divider };
  Kind kind = Kind::item;
  std::string label;  // headings and items
  std::string value;  // items: "string", "num", "bool", "map", "list", "delete", a template's
                      // name, or a snippet's "<group key path>___<name>"
  bool operator==(const MenuRow&) const = default;
};
std::vector<MenuRow> optionsMenu(const std::string& keyPath, NodeKind kind);

struct EditorRow {
  Path path;
  std::string key;           // the key, the index as text, or "config"
  bool keyEditable = false;  // object entries other than the root
  bool parentIsArray = false;
  NodeKind kind = NodeKind::scalar;
  Json value;       // scalars only
  int indent = 18;  // 18 px for the root, 18 more per level
  bool expanded = false;
  std::string summary;
  bool highlighted = false;  // the key (or index) text is among the matched keys
  const std::vector<std::string>* valueList = nullptr;
  bool startsEditing = false;  // the key "new_key_added" opens in editing mode
};

class JsonEditorModel {
 public:
  struct Options {
    tk::Duration debounce{500};
    tk::Duration searchDebounce{500};
    std::vector<std::string> initiallyExpanded{"outbounds"};
    tk::Duration scrollDelay{150};
  };
  // Receives the whole document after each change (a fresh copy).
  using OnChanged = std::function<void(const Json&)>;

  JsonEditorModel(std::string_view initialText, Options options, tk::Clock& clock,
                  OnChanged onChanged, RandomBytes random = systemRandomBytes);
  JsonEditorModel(const JsonEditorModel&) = delete;
  JsonEditorModel& operator=(const JsonEditorModel&) = delete;

  // Called after every change the view must draw.
  std::function<void()> onRebuild;
  // Called with a vertical offset (px) the tree should scroll to.
  std::function<void(double)> onScrollTo;

  bool hasDocument() const { return hasDocument_; }
  const Json& data() const { return data_; }

  // Views.
  Editors view() const { return view_; }
  void setView(Editors view);
  const std::string& text() const { return text_; }
  void setText(std::string text);  // a keystroke in the text view
  void format();
  bool parseError() const { return parseError_; }

  // The tree.
  std::vector<EditorRow> rows() const;
  bool isExpanded(const Path& path) const;
  void toggle(const Path& path);
  void expandAll();
  void collapseAll();

  // In-place fields: `openField` when the user starts typing, `typeInField` per keystroke,
  // `leaveField` on loss of focus. Leaving a value field stores it (converted) only when its
  // text was edited. Leaving a key field renames the entry (moving it to the end of its object);
  // a rename onto another existing key is refused and answers false.
  void openField(const Path& path, bool isKey);
  void typeInField(std::string text);
  bool leaveField();
  bool hasOpenField() const { return field_.has_value(); }
  // A drop-down choice or a checkbox toggle.
  void setValue(const Path& path, Json value);
  bool renameKey(const Path& path, const std::string& newKey);

  // The options menu of a node and the choice of one of its values.
  void choose(const Path& path, const std::string& menuValue);

  // Search (tree view).
  void setSearchText(std::string text);
  void searchAction(SearchActions action);
  std::optional<int> resultCount() const { return resultCount_; }
  const std::set<std::string>& matchedKeys() const { return matchedKeys_; }
  const std::vector<Path>& matchedPaths() const { return matchedPaths_; }
  std::optional<std::size_t> currentResult() const { return currentResult_; }
  // 30 px per row, three rows above the result: 30 * row - 90.
  double offsetOf(const Path& path) const;

 private:
  Json* find(const Path& path);
  Json* parentOf(const Path& path);
  void changed();  // a tree edit: rebuild and report after the debounce
  void rebuild();
  void flushField();
  void runSearch();
  void scrollTo(std::size_t result);
  void expandParents(const Path& path, bool* changedAny);

  Options options_;
  tk::Clock& clock_;
  OnChanged onChanged_;
  RandomBytes random_;
  bool hasDocument_ = false;
  Json data_;
  Editors view_ = Editors::tree;
  std::string text_;
  bool parseError_ = false;
  std::set<std::string> expanded_;  // path texts
  struct OpenField {
    Path path;
    bool isKey = false;
    std::string original;
    std::string current;
  };
  std::optional<OpenField> field_;
  std::string searchText_;
  std::optional<int> resultCount_;
  std::set<std::string> matchedKeys_;
  std::vector<Path> matchedPaths_;
  std::optional<std::size_t> currentResult_;
  tk::Timer editTimer_;
  tk::Timer searchTimer_;
  tk::Timer scrollTimer_;
};

}  // namespace app::features::profile::details
