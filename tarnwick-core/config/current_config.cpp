#include "tarnwick-core/config/current_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/log_text.h"
#include "engine/option/codec.h"
#include "tarnwick-core/hcommon/atomic_file.h"

namespace tarnwick::config {
namespace {

// The file is written owner-only (it may hold credentials); a failure names its step as
// "open|write|sync|close|rename <path>: <reason>".
hcommon::Status writeAtomically(const std::filesystem::path& path, const std::string& text) {
  auto done = hcommon::ReplaceFile(path.string(), text, 0600);
  if (done) return {};
  static constexpr const char* kSteps[] = {"open", "write", "write", "sync", "close", "rename"};
  return hcommon::fail(std::string(kSteps[static_cast<int>(done.error().step)]) + " " +
                       path.string() + ": " + std::strerror(done.error().err));
}

// Whether `path` is already an owner-only regular file of this user holding exactly `text`: a
// start whose configuration did not change then leaves it as it is, rather than paying a sync and
// a rename for the same bytes.
bool alreadyHolds(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
              st.st_uid == ::geteuid() && static_cast<std::size_t>(st.st_size) == text.size();
  std::string held(same ? text.size() : 0, '\0');
  for (std::size_t got = 0; same && got < held.size();) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n <= 0) same = false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same && held == text;
}

}  // namespace

hcommon::Result<std::string> ToJson(const engine::option::Options& configuration) {
  std::string text;
  try {
    text = engine::option::encodeOptionsText(configuration, 2);
  } catch (const nlohmann::json::exception& e) {
    std::printf("ERROR in coding:%s\n", base::escapeLogText(e.what()).c_str());
    std::fflush(stdout);
    return hcommon::fail(e.what());
  }
  text.push_back('\n');
  return text;
}

hcommon::Status SaveCurrentConfig(const std::string& path,
                                  const engine::option::Options& configuration) {
  auto text = ToJson(configuration);
  if (!text) return std::unexpected(text.error());
  return SaveCurrentConfigText(path, *text);
}

hcommon::Status SaveCurrentConfigText(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::printf("Saving config to %s %s\n", base::escapeLogText(absolute.string()).c_str(),
              ec ? ec.message().c_str() : "<nil>");
  std::fflush(stdout);
  if (ec) return hcommon::fail(ec.message());
  if (alreadyHolds(absolute, text)) return {};
  return writeAtomically(absolute, text);
}

}  // namespace tarnwick::config
