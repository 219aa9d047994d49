#include "tarnwick-core/hcommon/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::hcommon {
namespace {

std::string sysError(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string DocumentTooLargeMessage(const std::string& what) {
  return what + " is larger than " + std::to_string(kMaxDocumentSize >> 20) + " MiB";
}

Result<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return fail("open: no file name given");
  // Non-blocking, so opening a pipe without a writer returns at once and is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string err = sysError("read", path);
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxDocumentSize) {
    ::close(fd);
    return fail("read " + path + ": " + DocumentTooLargeMessage("the file"));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = sysError("read", path);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > kMaxDocumentSize) {
      ::close(fd);
      return fail("read " + path + ": " + DocumentTooLargeMessage("the file"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnwick::hcommon
