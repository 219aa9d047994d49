#include "tarnwick-core/config/current_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/option/codec.h"

namespace tarnwick::config {
namespace {

Error errnoError(const std::string& what, int err) {
  return Error{what + ": " + std::strerror(err)};
}

// Creates the missing directories of `dir` one by one, owner-only, since they may hold
// credentials. Directories that exist are left as they are.
void createDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    ::mkdir(partial.c_str(), 0700);
  }
}

Status writeAtomically(const std::filesystem::path& path, const std::string& text) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(errnoError("open " + path.string(), errno));
  // mkstemp creates the file with mode 0600 already; fchmod keeps it so under any umask policy.
  ::fchmod(fd, 0600);
  auto cleanup = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(errnoError(what + " " + path.string(), err));
  };
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errnoError("close " + path.string(), err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errnoError("rename " + path.string(), err));
  }
  return {};
}

}  // namespace

Result<std::string> ToJson(const EngineConfig& configuration) {
  auto options = engine::option::decodeOptionsJson(configuration);
  if (!options) {
    std::printf("ERROR in coding:%s\n", options.error().message.c_str());
    std::fflush(stdout);
    return Fail(options.error().message);
  }
  std::string text;
  try {
    text = engine::option::encodeOptionsText(*options, 2);
  } catch (const nlohmann::json::exception& e) {
    std::printf("ERROR in coding:%s\n", e.what());
    std::fflush(stdout);
    return Fail(e.what());
  }
  text.push_back('\n');
  return text;
}

Status SaveCurrentConfig(const std::string& path, const EngineConfig& configuration) {
  auto text = ToJson(configuration);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (!ec) createDirectories(absolute.parent_path());
  std::printf("Saving config to %s %s\n", absolute.string().c_str(),
              ec ? ec.message().c_str() : "<nil>");
  std::fflush(stdout);
  if (ec) return Fail(ec.message());
  return writeAtomically(absolute, *text);
}

}  // namespace tarnwick::config
