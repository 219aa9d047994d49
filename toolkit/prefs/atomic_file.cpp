#include "toolkit/prefs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tk {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

std::string tempPrefix(const std::filesystem::path& target) {
  return target.filename().string() + ".tmp-";
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / (tempPrefix(target) + "XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) fail("cannot create a temporary file for", target, errno);
  auto cleanup = [&](const char* what, int err) {
    close(fd);
    unlink(temp.c_str());
    fail(what, target, err);
  };
  if (fchmod(fd, options.mode) != 0) cleanup("cannot set the mode of", errno);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup("cannot write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) cleanup("cannot flush", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    fail("cannot close", target, err);
  }
  if (options.beforeRename) options.beforeRename(temp);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    fail("cannot replace", target, err);
  }
  // The rename is durable only once the directory entry is on disk.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

void removeStaleTemporaries(const std::filesystem::path& target) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = tempPrefix(target);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace tk
