#include "tarnwick-core/hcommon/private_tree.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick::hcommon {
namespace {

namespace fs = std::filesystem;

// Visits `root` itself, then every entry below it, never following a symbolic link.
template <class Visit>
void walk(const std::string& root, Visit visit) {
  std::error_code ec;
  if (root.empty() || !fs::is_directory(fs::symlink_status(root, ec))) return;
  visit(fs::path(root));
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    visit(it->path());
  }
}

// ".<name>.tmpXXXXXX": mkstemp's six characters after ".tmp".
bool isTemporaryName(std::string_view n) {
  if (n.size() < 12 || n.front() != '.' || n.substr(n.size() - 10, 4) != ".tmp") return false;
  for (char c : n.substr(n.size() - 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void RestrictTreeToOwner(const std::string& root) {
  walk(root, [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(path.c_str(), st.st_mode & 07700);
    }
  });
}

void RemoveStaleTemporaryFiles(const std::string& root) {
  std::vector<fs::path> stale;
  walk(root, [&stale](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        isTemporaryName(path.filename().string())) {
      stale.push_back(path);
    }
  });
  for (const auto& file : stale) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

}  // namespace tarnwick::hcommon
