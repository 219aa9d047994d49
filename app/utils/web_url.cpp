#include "app/utils/web_url.h"

#include "base/ascii_case.h"
#include "base/url.h"

namespace app::utils {

bool isWebUrl(const std::string& url) {
  auto parsed = base::parseUrl(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  const std::string scheme = base::asciiLower(parsed->scheme);
  if (scheme != "http" && scheme != "https") return false;
  // Stricter than the URL syntax: a link handed to the browser holds no blanks at all.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace app::utils
