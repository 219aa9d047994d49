// Semantic versions as the update manifest and the app write them: one to three (or more, the
// rest ignored) dot-separated numbers, an optional "-" pre-release of dot-separated identifiers
// and an optional "+" build metadata. Ordered by Semantic Versioning 2.0.0 precedence; build
// metadata takes no part. A text of another shape throws FormatError.
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::features::app_update {

// A text that does not have the expected format; what() is the exact message.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SemanticVersion {
 public:
  // Throws FormatError: "Cannot parse empty string into version" or "Not a properly formatted
  // version string".
  static SemanticVersion parse(std::string_view text);

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

 private:
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> preRelease_;
};

}  // namespace app::features::app_update
