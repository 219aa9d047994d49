#include "engine/desktop_proxy/system_proxy_record.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"

namespace engine::protocol::mixed {

std::filesystem::path systemProxyRecordIn(const std::filesystem::path& dir) {
  return dir / "system-proxy-previous.json";
}

void saveSystemProxyRecord(const std::filesystem::path& path, const SystemProxyRecord& record) {
  nlohmann::json doc = {
      {"pid", record.pid}, {"store", record.store}, {"previous", record.previous}};
  base::throwOnFileError(
      base::writeFileAtomically(path, doc.dump(2) + "\n", {.mode = 0600, .parentMode = 0777}));
}

std::optional<SystemProxyRecord> loadSystemProxyRecord(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    throw std::runtime_error("read " + path.string() + ": cannot open");
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto doc = nlohmann::json::parse(text.str());
    SystemProxyRecord r;
    r.pid = doc.at("pid").get<pid_t>();
    r.store = doc.at("store").get<std::string>();
    r.previous = doc.at("previous").get<adapter::ProxySettings>();
    if (r.pid <= 0) throw std::runtime_error("pid is not a process id");
    return r;
  } catch (const std::exception& e) {
    throw std::runtime_error("read " + path.string() + ": damaged: " + e.what());
  }
}

void removeSystemProxyRecord(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace engine::protocol::mixed
