#include "app/features/app_update/model/semantic_version.h"

#include <cctype>
#include <charconv>

namespace app::features::app_update {
namespace {

[[noreturn]] void malformed() { throw FormatError("Not a properly formatted version string"); }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Dot-separated identifiers of letters, digits and "-"; none may be empty.
std::vector<std::string> identifiers(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) malformed();
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') malformed();
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::uint64_t numberOf(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) malformed();
  return value;
}

// Two pre-release identifiers: numeric ones by value, others as text, numeric below other.
std::strong_ordering compareIdentifier(const std::string& a, const std::string& b) {
  bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) {
    // By value, without a limit on the number of digits.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
    while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x <=> y;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

SemanticVersion SemanticVersion::parse(std::string_view text) {
  if (text.empty()) throw FormatError("Cannot parse empty string into version");
  SemanticVersion v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (build.empty()) malformed();
    for (char c : build) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') malformed();
    }
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.preRelease_ = identifiers(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!allDigits(part)) malformed();
    numbers.push_back(numberOf(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  v.major_ = numbers[0];
  if (numbers.size() > 1) v.minor_ = numbers[1];
  if (numbers.size() > 2) v.patch_ = numbers[2];
  return v;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
  if (auto c = major_ <=> o.major_; c != 0) return c;
  if (auto c = minor_ <=> o.minor_; c != 0) return c;
  if (auto c = patch_ <=> o.patch_; c != 0) return c;
  // A version with a pre-release sorts below the same version without one.
  if (preRelease_.empty() || o.preRelease_.empty()) {
    if (preRelease_.empty() && o.preRelease_.empty()) return std::strong_ordering::equal;
    return preRelease_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < preRelease_.size() && i < o.preRelease_.size(); ++i) {
    if (auto c = compareIdentifier(preRelease_[i], o.preRelease_[i]); c != 0) return c;
  }
  return preRelease_.size() <=> o.preRelease_.size();
}

}  // namespace app::features::app_update
