// Watching one file path for changes: the desktop's implementation reports what the file
// system tells about the path (it may not exist yet); tests use a fake they trigger by hand.
// Events arrive on the main loop.
#pragma once

#include <filesystem>
#include <memory>

#include "toolkit/async/stream.h"

namespace app::singbox {

enum class FileChange {
  modified,  // the content changed
  created,   // the file appeared
  other,     // deleted, moved, attributes, ...
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Events for `path` while the subscription lives.
  virtual tk::Stream<FileChange> watch(const std::filesystem::path& path) = 0;

  // The desktop's watcher (GIO file monitors).
  static std::shared_ptr<FileWatcher> desktop();
};

}  // namespace app::singbox
