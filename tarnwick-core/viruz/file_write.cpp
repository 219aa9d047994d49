#include "tarnwick-core/viruz/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tarnwick::viruz {
namespace {

std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

void makeParents(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  makeParents(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

bool writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// An existing device, pipe or socket is written as it is: renaming a file over it would replace
// the node itself. A pipe nobody reads is an error at once rather than a wait.
hcommon::Status writeInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return hcommon::fail(sysError("open", path));
  int flags = ::fcntl(fd, F_GETFL);
  bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && writeAll(fd, text);
  std::string err = ok ? "" : sysError("write", path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysError("write", path);
  }
  if (!ok) return hcommon::fail(err);
  return {};
}

}  // namespace

hcommon::Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  if (path.empty()) return hcommon::fail("open: no file name given");
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return writeInPlace(path, text);
  }
  std::filesystem::path target(path);
  makeParents(target.parent_path());
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmpXXXXXX"));
  if (target.parent_path().empty()) tmp = "." + target.filename().string() + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return hcommon::fail(sysError("open", path));
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  std::string err = ok ? "" : sysError("write", path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysError("write", path);
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = sysError("rename", path);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return hcommon::fail(err);
  }
  return {};
}

}  // namespace tarnwick::viruz
