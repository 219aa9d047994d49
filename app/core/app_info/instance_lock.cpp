#include "app/core/app_info/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace app::core::app_info {
namespace {

namespace fs = std::filesystem;

std::mutex& heldMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// The folders this process holds; never destroyed, as the locks last until the process ends.
std::set<fs::path>& held() {
  static auto* s = new std::set<fs::path>;
  return *s;
}

}  // namespace

std::expected<void, std::string> lockDataFolder(const fs::path& dataDir) {
  const fs::path dir = dataDir.lexically_normal();
  std::lock_guard guard(heldMutex());
  if (held().contains(dir)) return {};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  const fs::path file = dir / kInstanceLockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected("Vexlane is already running with the data folder " + dir.string() +
                             ". Use its window (it may be hidden in the system tray), or quit it "
                             "before starting Vexlane again.");
    }
    return std::unexpected("cannot lock " + file.string() + ": " + std::strerror(error));
  }
  held().insert(dir);  // the descriptor stays open: the lock lasts as long as the process
  return {};
}

}  // namespace app::core::app_info
