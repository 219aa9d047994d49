#include "app/core/app_info/data_directory_care.h"

#include <sys/stat.h>

#include <cctype>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace app::core::app_info {
namespace {

namespace fs = std::filesystem;

// mkstemp's suffix: six characters of [A-Za-z0-9].
bool isMkstempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool endsWithText(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A profile id: the text form of a UUID.
bool isProfileIdShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

template <class Visit>
void walkDataTree(const fs::path& root, Visit visit) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  visit(fs::directory_entry(root, ec));
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    visit(*it);
  }
}

}  // namespace

void restrictToOwner(const fs::path& root) {
  walkDataTree(root, [](const fs::directory_entry& entry) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 07777) != 0700) ::chmod(entry.path().c_str(), 0700);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(entry.path().c_str(), st.st_mode & 07700);
    }
  });
}

bool isStaleTemporaryName(const std::string& name) {
  const std::string_view n = name;
  if (n.size() > 11 && n.substr(n.size() - 11, 5) == ".tmp-" &&
      isMkstempSuffix(n.substr(n.size() - 6))) {
    return true;
  }
  if (n.size() > 11 && n.front() == '.' && n.substr(n.size() - 10, 4) == ".tmp" &&
      isMkstempSuffix(n.substr(n.size() - 6))) {
    return true;
  }
  return endsWithText(n, ".tmp.json") && isProfileIdShaped(n.substr(0, n.size() - 9));
}

void removeStaleTemporaryFiles(const fs::path& root) {
  std::vector<fs::path> stale;
  walkDataTree(root, [&stale](const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec) &&
        isStaleTemporaryName(entry.path().filename().string())) {
      stale.push_back(entry.path());
    }
  });
  for (const auto& file : stale) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

}  // namespace app::core::app_info
