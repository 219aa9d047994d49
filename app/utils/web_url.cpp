#include "app/utils/web_url.h"

#include "app/utils/ascii_case.h"

namespace app::utils {

bool isWebUrl(const std::string& url) {
  std::string u = asciiLower(url);
  std::size_t start = u.rfind("https://", 0) == 0 ? 8 : u.rfind("http://", 0) == 0 ? 7 : 0;
  if (start == 0) return false;
  auto end = u.find_first_of("/?#", start);
  std::string authority =
      u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;  // no blanks or control characters inside
  }
  return true;
}

}  // namespace app::utils
