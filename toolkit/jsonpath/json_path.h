// A JSONPath query made of the root and member-name selectors only, e.g. $['warp']['license-key']
// (the dot shorthand $.warp is accepted too). Such a query names at most one node, so "all
// matches" and "the first match" coincide; `find` still answers a list to keep the usual shape.
// Queries are immutable values; evaluation never changes the document except through `removeFirst`.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk::jsonpath {

// Why a text is not a query of the supported form, with the offset of the offending character.
struct ParseError {
  std::string message;
  size_t offset = 0;
};

class JsonPath {
 public:
  // Parses a query: "$" followed by any number of ['name'], ["name"] or .name selectors.
  // String literals take the escapes \' \" \\ \/ \b \f \n \r \t and \uXXXX (surrogate pairs
  // joined).
  static std::expected<JsonPath, ParseError> parse(std::string_view text);

  // The query that walks the given member names from the root, in order.
  static JsonPath ofMembers(std::vector<std::string> names);

  // Splits a dotted key ("warp.license-key") into its members and builds the query from them.
  static JsonPath fromDottedKey(std::string_view key);

  const std::vector<std::string>& members() const { return members_; }

  // The canonical text: "$" then one ['name'] per member, quotes and control characters escaped.
  std::string toString() const;

  // The matched nodes: none, or the single node the members lead to.
  template <class Json>
  std::vector<const Json*> find(const Json& document) const {
    std::vector<const Json*> out;
    if (const Json* node = first(document)) out.push_back(node);
    return out;
  }

  // The first matched node, or nullptr when a member is missing or a step is not an object.
  template <class Json>
  const Json* first(const Json& document) const {
    const Json* node = &document;
    for (const std::string& name : members_) {
      if (!node->is_object()) return nullptr;
      auto it = node->find(name);
      if (it == node->end()) return nullptr;
      node = &*it;
    }
    return node;
  }

  // Removes the first matched member from its parent object. The root itself cannot be removed.
  // Answers whether something was removed.
  template <class Json>
  bool removeFirst(Json& document) const {
    if (members_.empty()) return false;
    Json* parent = &document;
    for (size_t i = 0; i + 1 < members_.size(); ++i) {
      if (!parent->is_object()) return false;
      auto it = parent->find(members_[i]);
      if (it == parent->end()) return false;
      parent = &*it;
    }
    if (!parent->is_object()) return false;
    return parent->erase(members_.back()) > 0;
  }

  friend bool operator==(const JsonPath&, const JsonPath&) = default;

 private:
  explicit JsonPath(std::vector<std::string> members) : members_(std::move(members)) {}
  std::vector<std::string> members_;
};

}  // namespace tk::jsonpath
