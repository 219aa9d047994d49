#include "tarnwick-core/hcommon/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tarnwick::hcommon {
namespace {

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
std::expected<void, FileFault> writeInPlace(const std::string& path, std::string_view text) {
  auto fault = [&](FileStep step) { return std::unexpected(FileFault{path, step, errno}); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fault(FileStep::kOpen);
  int flags = ::fcntl(fd, F_GETFL);
  std::expected<void, FileFault> done;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    done = fault(FileStep::kMode);
  } else if (!writeAll(fd, text)) {
    done = fault(FileStep::kWrite);
  }
  // A failed close is reported when nothing failed before it.
  if (::close(fd) != 0 && done) done = fault(FileStep::kClose);
  return done;
}

}  // namespace

std::expected<void, FileFault> ReplaceFile(const std::string& path, const std::string& text,
                                           mode_t mode) {
  struct stat existing {};
  if (!path.empty() && ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return writeInPlace(path, text);
  }
  return base::writeFileAtomically(path, text, {.mode = mode, .parentMode = 0700});
}

Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  if (path.empty()) return fail("open: no file name given");
  auto done = ReplaceFile(path, text, mode);
  if (done) return {};
  return fail(done.error().message());
}

}  // namespace tarnwick::hcommon
