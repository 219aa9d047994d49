#include "app/features/auth/data/advertisement_cache.h"

#include <glib.h>

#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/nesting_limit.h"

namespace app::features::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CachedAdEntry {
  std::optional<std::string> path;
  std::string signature;
};

std::string sha256Hex(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

std::map<std::string, CachedAdEntry> readMetadata(const fs::path& file) {
  std::map<std::string, CachedAdEntry> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  if (!base::jsonNestingWithin(text.str())) return out;
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return out;
  for (auto& [key, value] : json.items()) {
    if (!value.is_object()) continue;
    CachedAdEntry e;
    if (auto p = value.find("path"); p != value.end() && p->is_string())
      e.path = p->get<std::string>();
    if (auto s = value.find("signature"); s != value.end() && s->is_string()) {
      e.signature = s->get<std::string>();
    }
    out[key] = std::move(e);
  }
  return out;
}

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> advertisementCacheKey(const ClientAdvertisement& ad) {
  if (ad.id) return ad.id;
  if (!ad.image.empty()) return ad.image;
  return std::nullopt;
}

std::string advertisementSignature(const ClientAdvertisement& ad) {
  long long ms = 0;
  if (ad.updated) {
    ms = std::chrono::floor<std::chrono::milliseconds>(ad.updated->time_since_epoch()).count();
  }
  return ad.id.value_or("") + "|" + ad.image + "|" + std::to_string(ms);
}

std::string safeFilename(const std::string& key) {
  std::string name = base::base64Encode(key, base::Base64Form::kUrlSafeNoPadding) + ".img";
  if (name.size() > NAME_MAX) name = "sha256-" + sha256Hex(key) + ".img";
  return name;
}

AdvertisementCacheManager::AdvertisementCacheManager(fs::path appDir, tk::Clock& clock)
    : dir_(std::move(appDir) / kAdsCacheDirName) {
  tk::http::BaseOptions base;
  base.connectTimeout = 10s;
  base.receiveTimeout = 10s;
  base.proxy = [](const tk::http::Request&) {
    return tk::http::ProxyRule{tk::http::ProxyRoute::direct()};
  };
  http_ = std::make_unique<tk::http::Client>(std::move(base), clock, 2);
}

bool AdvertisementCacheManager::inside(const fs::path& path) const {
  auto p = fs::path(path).lexically_normal();
  return p.is_absolute() && p.parent_path() == dir_.lexically_normal() &&
         p.filename() != kAdsMetadataFileName;
}

ClientAccountFuture<std::vector<ClientAdvertisement>> AdvertisementCacheManager::sync(
    std::vector<ClientAdvertisement> ads) {
  // Runs one after the other: each waits for the previous run, whatever its outcome.
  auto previous = running_;
  tk::Promise<void> done;
  running_ = done.future();
  ClientAccountResult<std::vector<ClientAdvertisement>> out;
  co_await previous;
  try {
    out = co_await run(std::move(ads));
  } catch (const std::exception& e) {
    // The file system refused the folder, a deletion or the metadata.
    out = std::unexpected(ClientAccountUnexpected{e.what()});
  }
  done.setValue();
  co_return out;
}

tk::Future<bool> AdvertisementCacheManager::download(const ClientAdvertisement& ad,
                                                     const fs::path& file) {
  bool ok = false;
  try {
    tk::http::Request r;
    r.url = ad.image;
    auto response = co_await http_->send(r);
    base::throwOnFileError(base::writeFileAtomically(file, response.body));
    ok = true;
  } catch (...) {
    ok = false;  // no picture this time; the old one stays in use when it exists
  }
  co_return ok;
}

tk::Future<std::vector<ClientAdvertisement>> AdvertisementCacheManager::run(
    std::vector<ClientAdvertisement> ads) {
  if (ads.empty()) co_return ads;
  fs::create_directories(dir_);
  fs::path metadataFile = dir_ / kAdsMetadataFileName;
  auto old = readMetadata(metadataFile);
  nlohmann::ordered_json next = nlohmann::ordered_json::object();
  std::set<std::string> kept;
  std::vector<ClientAdvertisement> result;
  for (auto& ad : ads) {
    auto key = advertisementCacheKey(ad);
    if (!key || ad.image.empty()) {
      result.push_back(ad);
      continue;
    }
    std::string signature = advertisementSignature(ad);
    auto it = old.find(*key);
    std::optional<std::string> oldPath;
    if (it != old.end() && it->second.path && inside(*it->second.path) &&
        fileExists(*it->second.path)) {
      oldPath = it->second.path;
    }
    std::optional<std::string> picture;
    if (oldPath && it->second.signature == signature) {
      picture = oldPath;
    } else {
      fs::path file = dir_ / safeFilename(*key);
      if (co_await download(ad, file)) picture = file.string();
    }
    if (!picture && oldPath) {
      picture = oldPath;
      signature = it->second.signature;
    }
    if (picture) {
      kept.insert(*picture);
      next[*key] = {{"path", *picture}, {"signature", signature}};
      auto copy = ad;
      copy.localImagePath = picture;
      result.push_back(std::move(copy));
    } else {
      result.push_back(ad);
    }
  }
  for (auto& [key, entry] : old) {
    if (next.contains(key) || !entry.path || kept.count(*entry.path)) continue;
    // Only files of this folder are ever deleted, whatever the metadata file says.
    if (!inside(*entry.path)) continue;
    std::error_code ec;
    if (fileExists(*entry.path) && !fs::remove(*entry.path, ec) && ec) {
      throw fs::filesystem_error("cannot delete cached picture", *entry.path, ec);
    }
  }
  base::throwOnFileError(base::writeFileAtomically(metadataFile, next.dump()));
  co_return result;
}

}  // namespace app::features::auth
