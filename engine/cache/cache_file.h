// The cache file: what the instance remembers across runs, per group tag — the member the user
// selected and whether the group is shown expanded. A JSON file, loaded at start and rewritten
// atomically (base/atomic_file.h) after each change. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace engine::cache {

class CacheFile {
 public:
  // `path` is where the file lives; nothing is read or written until load().
  explicit CacheFile(std::string path, bool storeSelected = true);

  // Reads the file. A missing file is an empty cache; an unreadable or malformed one is kept
  // on disk untouched (it is only replaced by the next change) and reported by the return text.
  std::string load();

  std::optional<std::string> loadSelected(const std::string& group) const;
  // Throws std::runtime_error when the file cannot be written; the memory copy keeps the value.
  void storeSelected(const std::string& group, const std::string& member);
  std::optional<bool> loadExpand(const std::string& group) const;
  void storeExpand(const std::string& group, bool expand);

  const std::string& path() const { return path_; }

 private:
  void saveLocked();
  std::string path_;
  bool storeSelected_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, bool> expand_;
};

}  // namespace engine::cache
