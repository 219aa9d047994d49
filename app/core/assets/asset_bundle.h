// The app's asset bundle: read-only files shipped beside the program under "data/", read by key
// ("assets/core/geoip.db"). A key is a relative path that stays inside the bundle; a missing
// asset or a key that leaves the bundle throws AssetNotFoundError. Texts are cached per key for
// the life of the bundle. Main loop thread only.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::core::assets {

class AssetNotFoundError : public std::runtime_error {
 public:
  explicit AssetNotFoundError(std::string_view key)
      : std::runtime_error("unable to load asset: \"" + std::string(key) + "\"") {}
};

class AssetBundle {
 public:
  // `root` holds the keys: key "assets/x" is the file root/assets/x.
  explicit AssetBundle(std::filesystem::path root) : root_(std::move(root)) {}

  // The bundle of the running program: "data" in the program's directory.
  static AssetBundle& main();

  const std::filesystem::path& root() const { return root_; }
  // The file of an existing asset.
  std::filesystem::path path(std::string_view key) const;
  // The asset's bytes, read anew on every call.
  std::string loadBytes(std::string_view key) const;
  // The asset's UTF-8 text, read once and then served from the cache.
  const std::string& loadString(std::string_view key);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace app::core::assets
