#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace base {
namespace {

namespace fs = std::filesystem;

// mkstemp replaces six X with letters and digits.
constexpr std::size_t kRandomLength = 6;

std::string temporaryPrefix(const fs::path& path) {
  return "." + path.filename().string() + ".tmp";
}

fs::path directoryHolding(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// 0, or the errno of the first directory that could not be made.
int makeMissingParents(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return 0;
  if (int err = makeMissingParents(dir.parent_path(), mode)) return err;
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

// 0 when every byte went out, else the errno.
int writeAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushes the directory entry of a rename. A file system that cannot flush directories
// (EINVAL, ENOTSUP) has nothing more to flush.
int syncDirectoryEntry(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

// "<step> <path>".
std::string whatFailed(const FileError& e) {
  const char* verb = e.step == FileStep::kOpen     ? "open"
                     : e.step == FileStep::kRename ? "rename"
                                                   : "write";
  return std::string(verb) + " " + e.path.string();
}

}  // namespace

std::string FileError::message() const { return whatFailed(*this) + ": " + std::strerror(err); }

std::expected<void, FileError> writeFileAtomically(const fs::path& path, std::string_view bytes,
                                                   const AtomicWriteOptions& options) {
  auto fail = [&](FileStep step, int err) { return std::unexpected(FileError{path, step, err}); };
  if (path.filename().empty()) return fail(FileStep::kOpen, path.empty() ? ENOENT : EISDIR);
  const fs::path dir = directoryHolding(path);
  if (options.parentMode) {
    if (int err = makeMissingParents(path.parent_path(), *options.parentMode))
      return fail(FileStep::kOpen, err);
  }
  std::string temp = (dir / (temporaryPrefix(path) + "XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(FileStep::kOpen, errno);
  FileStep step = FileStep::kMode;
  int err = ::fchmod(fd, options.mode) == 0 ? 0 : errno;
  if (err == 0) step = FileStep::kWrite, err = writeAllBytes(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) step = FileStep::kSync, err = errno;
  if (::close(fd) != 0 && err == 0) step = FileStep::kClose, err = errno;
  if (err == 0 && options.beforeRename) {
    try {
      options.beforeRename(temp);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) step = FileStep::kRename, err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(step, err);
  }
  if (int dirErr = syncDirectoryEntry(dir)) return fail(FileStep::kSync, dirErr);
  return {};
}

void throwOnFileError(const std::expected<void, FileError>& result) {
  if (!result)
    throw std::system_error(result.error().err, std::generic_category(),
                            whatFailed(result.error()));
}

void removeStaleTemporaries(const fs::path& path) {
  const std::string prefix = temporaryPrefix(path);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directoryHolding(path), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kRandomLength || !name.starts_with(prefix)) continue;
    bool random = true;
    for (char c : std::string_view(name).substr(prefix.size()))
      random = random && std::isalnum(static_cast<unsigned char>(c));
    std::error_code ignored;
    if (random && entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
  }
}

}  // namespace base
