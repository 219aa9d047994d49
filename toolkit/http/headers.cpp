#include <strings.h>

#include "toolkit/http/request.h"

namespace tk::http {
namespace {
bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}
}  // namespace

void Headers::set(const std::string& name, std::string value) {
  remove(name);
  fields_.emplace_back(name, std::move(value));
}

void Headers::remove(const std::string& name) {
  std::erase_if(fields_, [&](const auto& f) { return same(f.first, name); });
}

std::optional<std::string> Headers::get(const std::string& name) const {
  for (const auto& f : fields_) {
    if (same(f.first, name)) return f.second;
  }
  return std::nullopt;
}

void Headers::merge(const Headers& other) {
  for (const auto& f : other.fields_) remove(f.first);
  for (const auto& f : other.fields_) fields_.push_back(f);
}

}  // namespace tk::http
