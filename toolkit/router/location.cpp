#include "toolkit/router/location.h"

#include "base/percent_encoding.h"

namespace tk::router {

std::string buildLocation(std::string_view path, const QueryParameters& query) {
  std::string out(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    out += separator;
    out += base::percentEncode(name, base::PercentSet::kUriComponent);
    out += '=';
    out += base::percentEncode(value, base::PercentSet::kUriComponent);
    separator = '&';
  }
  return out;
}

ParsedLocation parseLocation(std::string_view location) {
  ParsedLocation parsed;
  std::string_view rest = location;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parsed.fragment = base::percentDecodeLenient(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view queryText;
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    queryText = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string path(rest);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  parsed.path = std::move(path);
  while (!queryText.empty()) {
    size_t amp = queryText.find('&');
    std::string_view pair = queryText.substr(0, amp);
    queryText = amp == std::string_view::npos ? std::string_view() : queryText.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = base::percentDecodeLenient(pair.substr(0, eq), base::PlusSign::kSpace);
    std::string value =
        eq == std::string_view::npos
            ? std::string()
            : base::percentDecodeLenient(pair.substr(eq + 1), base::PlusSign::kSpace);
    parsed.query.emplace_back(std::move(name), std::move(value));
  }
  return parsed;
}

const std::string* findQueryValue(const QueryParameters& query, std::string_view name) {
  for (const auto& [n, v] : query) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace tk::router
