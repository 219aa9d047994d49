#include "app/core/assets/asset_bundle.h"

#include <fstream>
#include <sstream>

#include "toolkit/uiengine/project.h"

namespace app::core::assets {

AssetBundle& AssetBundle::main() {
  static AssetBundle* bundle = new AssetBundle(tk::uiengine::programDirectory() / "data");
  return *bundle;
}

std::filesystem::path AssetBundle::path(std::string_view key) const {
  const auto file = tk::uiengine::Project(root_, {}).assetPath(key);
  std::error_code ec;
  if (!file || !std::filesystem::is_regular_file(*file, ec)) throw AssetNotFoundError(key);
  return *file;
}

std::string AssetBundle::loadBytes(std::string_view key) const {
  std::ifstream in(path(key), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) throw AssetNotFoundError(key);
  return std::move(bytes).str();
}

const std::string& AssetBundle::loadString(std::string_view key) {
  if (auto it = texts_.find(key); it != texts_.end()) return it->second;
  return texts_.emplace(std::string(key), loadBytes(key)).first->second;
}

}  // namespace app::core::assets
