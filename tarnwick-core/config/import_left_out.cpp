#include "tarnwick-core/config/import_left_out.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"
#include "tarnwick-core/hcommon/atomic_file.h"
#include "tarnwick-core/hcommon/bounded_read.h"

namespace tarnwick::config {
namespace {

std::string textHash(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return engine::crypto::toHex(engine::crypto::sha256(std::span(bytes, text.size())));
}

}  // namespace

std::string ImportLeftOutPath(const std::string& configPath) { return configPath + ".left-out"; }

hcommon::Status WriteImportLeftOut(const std::string& configPath, std::string_view configText,
                                   const std::vector<LeftOutServer>& leftOut) {
  const std::string path = ImportLeftOutPath(configPath);
  if (leftOut.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return hcommon::fail("removing " + path + ": " + ec.message());
    return {};
  }
  nlohmann::ordered_json note;
  note["configuration_sha256"] = textHash(configText);
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& s : leftOut) servers.push_back({{"tag", s.tag}, {"reason", s.reason}});
  note["left_out"] = std::move(servers);
  // A reason may quote a member's value: owner-only, as the configuration is.
  return hcommon::WriteFileAtomic(
      path, note.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

std::vector<LeftOutServer> ReadImportLeftOut(const std::string& configPath,
                                             std::string_view configText) {
  std::error_code ec;
  const std::string path = ImportLeftOutPath(configPath);
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  auto text = hcommon::ReadWholeFile(path);
  if (!text) return {};
  const auto note = nlohmann::json::parse(*text, nullptr, false);
  if (!note.is_object() || note.value("configuration_sha256", "") != textHash(configText))
    return {};
  auto list = note.find("left_out");
  if (list == note.end() || !list->is_array()) return {};
  std::vector<LeftOutServer> out;
  for (const auto& s : *list) {
    if (!s.is_object() || !s.value("tag", nlohmann::json()).is_string() ||
        !s.value("reason", nlohmann::json()).is_string()) {
      return {};
    }
    out.push_back({s["tag"].get<std::string>(), s["reason"].get<std::string>()});
  }
  return out;
}

}  // namespace tarnwick::config
