#include "tarnwick-core/viruz/api_secret.h"

#include <openssl/rand.h>

#include <array>
#include <filesystem>

#include "base/base64.h"
#include "tarnwick-core/hcommon/atomic_file.h"
#include "tarnwick-core/hcommon/bounded_read.h"

namespace tarnwick::viruz {
namespace {

constexpr std::size_t kSecretLength = 16;

// 16 characters of the URL-safe base64 alphabet from the secure random source.
hcommon::Result<std::string> randomSecret() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return hcommon::fail("secure random source failed");
  }
  return base::base64Encode(bytes, base::Base64Form::kUrlSafeNoPadding);  // 12 bytes: 16 characters
}

}  // namespace

hcommon::Result<std::string> ApiSecretFor(const std::string& given, const std::string& directory,
                                          bool& generated) {
  generated = false;
  if (!given.empty()) return given;
  generated = true;
  const std::string path = directory + "/" + std::string(kKeptApiSecretFile);
  if (auto kept = hcommon::ReadWholeFile(path); kept && kept->size() == kSecretLength) return *kept;
  auto secret = randomSecret();
  if (!secret) return secret;
  // The folder is the run's own, owner-only, as the core's data folder is.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  if (auto st = hcommon::WriteFileAtomic(path, *secret, 0600); !st) {
    return hcommon::fail("failed to keep the API secret: " + st.error().message);
  }
  return secret;
}

}  // namespace tarnwick::viruz
