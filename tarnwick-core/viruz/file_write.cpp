#include "tarnwick-core/viruz/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace

hcommon::Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  if (path.empty()) return hcommon::fail("open : no such file or directory");
  std::filesystem::path target(path);
  makeParents(target.parent_path());
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmpXXXXXX"));
  if (target.parent_path().empty()) tmp = "." + target.filename().string() + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return hcommon::fail(sysError("open", path));
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  std::string err = ok ? "" : sysError("write", path);
  ::close(fd);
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

hcommon::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hcommon::fail(sysError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = sysError("read", path);
      ::close(fd);
      return hcommon::fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnwick::viruz
