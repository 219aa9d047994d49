#include "engine/protocol/options_util.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace engine::protocol {

std::chrono::milliseconds parseDuration(const std::string& text) {
  if (text.empty()) throw std::runtime_error("empty duration");
  double totalMs = 0;
  std::size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    if (start == i) throw std::runtime_error("bad duration " + text);
    double value = std::stod(text.substr(start, i - start));
    std::size_t u = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(u, i - u);
    double scale;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60'000;
    else if (unit == "h") scale = 3'600'000;
    else if (unit == "us" || unit == "µs") scale = 0.001;
    else if (unit == "ns") scale = 0.000001;
    else if (unit == "d") scale = 86'400'000;
    else throw std::runtime_error("bad duration " + text);
    totalMs += value * scale;
    any = true;
  }
  if (!any) throw std::runtime_error("bad duration " + text);
  return std::chrono::milliseconds(static_cast<long long>(std::llround(totalMs)));
}

std::chrono::milliseconds durationField(const nlohmann::json& entry, const char* key,
                                        std::chrono::milliseconds fallback) {
  if (!entry.is_object() || !entry.contains(key) || entry[key].is_null()) return fallback;
  const auto& v = entry[key];
  if (v.is_number()) return std::chrono::milliseconds(static_cast<long long>(v.get<double>() * 1000));
  std::string t = v.get<std::string>();
  if (t.empty()) return fallback;
  try {
    return parseDuration(t);
  } catch (const std::exception& e) {
    throw std::runtime_error(entryName(entry) + "." + key + ": " + e.what());
  }
}

std::string stringField(const nlohmann::json& entry, const char* key, const std::string& fallback) {
  if (!entry.is_object() || !entry.contains(key) || entry[key].is_null()) return fallback;
  if (!entry[key].is_string()) throw std::runtime_error(entryName(entry) + "." + key + ": expected string");
  return entry[key].get<std::string>();
}

std::string entryName(const nlohmann::json& entry) {
  std::string type = entry.is_object() ? entry.value("type", std::string("?")) : "?";
  std::string tag = entry.is_object() ? entry.value("tag", std::string()) : "";
  return type + "[" + tag + "]";
}

}  // namespace engine::protocol
