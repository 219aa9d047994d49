// The advertisement pictures kept on disk: one file per advertisement in "ads_cache" under the
// app directory, described by "ads_metadata.json" (cache key -> path and signature), so that a
// picture is fetched again only when its advertisement changed or its file went away. Files of
// advertisements no longer offered are deleted at the next non-empty list.
//
// The cache only ever reads, deletes or replaces files inside its own folder: a metadata entry
// that points elsewhere is ignored. File names are the key in URL-safe Base64 plus ".img", or a
// SHA-256 of the key when that name would be too long for the file system. One `sync` runs at a
// time; later calls wait for the running one. Main loop thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features/auth/data/client_account_failure.h"
#include "app/features/auth/data/client_account_models.h"
#include "toolkit/async/future.h"
#include "toolkit/http/client.h"

namespace app::features::auth {

inline constexpr char kAdsCacheDirName[] = "ads_cache";
inline constexpr char kAdsMetadataFileName[] = "ads_metadata.json";

// The key of an advertisement: its id when it has one, else its image URL when not empty.
std::optional<std::string> advertisementCacheKey(const ClientAdvertisement& ad);
// id "|" image URL "|" update time in milliseconds (0 without one).
std::string advertisementSignature(const ClientAdvertisement& ad);
// The picture file name of a key.
std::string safeFilename(const std::string& key);

class AdvertisementCacheManager {
 public:
  // `appDir` is the app's application-support directory.
  explicit AdvertisementCacheManager(std::filesystem::path appDir,
                                     tk::Clock& clock = tk::Clock::system());

  // The same advertisements, each with its local picture when one is available;
  // ClientAccountUnexpected when the folder cannot be made, an old file cannot be deleted or the
  // metadata cannot be written.
  ClientAccountFuture<std::vector<ClientAdvertisement>> sync(std::vector<ClientAdvertisement> ads);

  std::filesystem::path directory() const { return dir_; }

 private:
  tk::Future<std::vector<ClientAdvertisement>> run(std::vector<ClientAdvertisement> ads);
  tk::Future<bool> download(const ClientAdvertisement& ad, const std::filesystem::path& file);
  bool inside(const std::filesystem::path& path) const;

  std::filesystem::path dir_;
  std::unique_ptr<tk::http::Client> http_;
  tk::Future<void> running_ = tk::makeReadyFuture();
};

}  // namespace app::features::auth
