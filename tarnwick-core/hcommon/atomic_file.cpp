#include "tarnwick-core/hcommon/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tarnwick::hcommon {
namespace {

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

std::unexpected<FileFault> fault(FileStep step) { return std::unexpected(FileFault{step, errno}); }

// Closes `fd`; a failed close is reported when nothing failed before it.
std::expected<void, FileFault> closeAfter(int fd, std::expected<void, FileFault> before) {
  if (::close(fd) != 0 && before) return fault(FileStep::Close);
  return before;
}

// An existing device, pipe or socket is written as it is: renaming a file over it would replace
// the node itself. A pipe nobody reads is an error at once rather than a wait.
std::expected<void, FileFault> writeInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fault(FileStep::Open);
  int flags = ::fcntl(fd, F_GETFL);
  std::expected<void, FileFault> done;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    done = fault(FileStep::Mode);
  } else if (!writeAll(fd, text)) {
    done = fault(FileStep::Write);
  }
  return closeAfter(fd, done);
}

}  // namespace

std::expected<void, FileFault> ReplaceFile(const std::string& path, const std::string& text,
                                           mode_t mode) {
  if (path.empty()) return std::unexpected(FileFault{FileStep::Open, ENOENT});
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return writeInPlace(path, text);
  }
  std::filesystem::path target(path);
  makeParents(target.parent_path());
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmpXXXXXX"));
  if (target.parent_path().empty()) tmp = "." + target.filename().string() + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fault(FileStep::Open);
  std::expected<void, FileFault> done;
  if (::fchmod(fd, mode) != 0) {
    done = fault(FileStep::Mode);
  } else if (!writeAll(fd, text)) {
    done = fault(FileStep::Write);
  } else if (::fsync(fd) != 0) {
    done = fault(FileStep::Sync);
  }
  done = closeAfter(fd, done);
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = fault(FileStep::Rename);
  if (!done) {
    int err = done.error().err;
    ::unlink(tmp.c_str());
    errno = err;
  }
  return done;
}

Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  if (path.empty()) return fail("open: no file name given");
  auto done = ReplaceFile(path, text, mode);
  if (done) return {};
  const char* op = done.error().step == FileStep::Open     ? "open"
                   : done.error().step == FileStep::Rename ? "rename"
                                                           : "write";
  return fail(std::string(op) + " " + path + ": " + std::strerror(done.error().err));
}

}  // namespace tarnwick::hcommon
