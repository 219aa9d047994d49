#include "app/core/endpoints/endpoints.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

namespace app::core::endpoints {
namespace {

// Generated from app/endpoints.cmake: {"name", "default"} pairs.
constexpr std::pair<const char*, const char*> kDefaults[] = {
#include "app/core/endpoints/endpoint_defaults.inc"
};

// An endpoints file is a handful of addresses; anything far larger is not one.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

Endpoints& currentSlot() {
  static Endpoints* slot = new Endpoints(Endpoints::defaults());  // never destroyed: read late
  return *slot;
}

}  // namespace

Endpoints Endpoints::defaults() {
  Table table;
  for (const auto& [name, value] : kDefaults) table.emplace(name, value);
  return Endpoints(std::move(table));
}

std::expected<Endpoints, std::string> Endpoints::withOverrides(Endpoints base,
                                                               std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("the endpoints file is not valid JSON");
  if (!doc.is_object()) return std::unexpected("the endpoints file must hold a JSON object");
  for (const auto& [name, value] : doc.items()) {
    auto it = base.table_.find(name);
    if (it == base.table_.end()) return std::unexpected("unknown endpoint \"" + name + "\"");
    if (!value.is_string()) {
      return std::unexpected("endpoint \"" + name + "\" must be a string");
    }
    it->second = value.get<std::string>();
  }
  return base;
}

std::expected<Endpoints, std::string> Endpoints::withFile(Endpoints base,
                                                          const std::filesystem::path& path) {
  const std::string where = "endpoints file " + path.string() + ": ";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(where + ec.message());
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(where + "not a file");
  if (std::filesystem::file_size(path, ec) > kMaxFileSize || ec) {
    return std::unexpected(where + "too large");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(where + "cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = withOverrides(std::move(base), text);
  if (!loaded) return std::unexpected(where + loaded.error());
  return loaded;
}

std::expected<Endpoints, std::string> Endpoints::fromEnvironment() {
  const char* path = std::getenv(kEnvironmentVariable);
  if (path == nullptr || *path == '\0') return defaults();
  return withFile(defaults(), path);
}

std::optional<std::string> Endpoints::placeholderNotice() const {
  // The build's defaults name hosts under ".example", a name reserved for examples that never
  // resolves: sign-in could only fail, after its time limit, as a connection error.
  const std::string& api = get("api_url");
  const auto hostStart = api.find("://");
  const auto begin = hostStart == std::string::npos ? 0 : hostStart + 3;
  const auto end = api.find_first_of(":/", begin);
  const std::string host = api.substr(begin, end == std::string::npos ? end : end - begin);
  const std::string_view reserved = ".example";
  if (host.size() < reserved.size() || !host.ends_with(reserved)) return std::nullopt;
  return "the service's address api_url is the placeholder " + api +
         ": signing in cannot reach a service. Point the app at one with " + kEnvironmentVariable +
         "=<file> (a JSON object of the addresses, see the README's \"Service addresses\"), or "
         "run `make demo` for the app against a local stand-in of the service";
}

const std::string& Endpoints::get(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) throw std::logic_error("unknown endpoint: " + std::string(name));
  return it->second;
}

const Endpoints& current() {
  std::lock_guard lock(currentMutex());
  return currentSlot();
}

void setCurrent(Endpoints endpoints) {
  std::lock_guard lock(currentMutex());
  currentSlot() = std::move(endpoints);
}

}  // namespace app::core::endpoints
