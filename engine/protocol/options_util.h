// Reading the fields of a configuration entry that the runtime needs: durations ("15s", "1h30m",
// "100ms", "1.5s") and strings, with errors naming the field.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace engine::protocol {

// Throws std::runtime_error on a malformed duration.
std::chrono::milliseconds parseDuration(const std::string& text);
// A duration field (text, or a number of seconds); `fallback` when absent or empty.
std::chrono::milliseconds durationField(const nlohmann::json& entry, const char* key,
                                        std::chrono::milliseconds fallback);
std::string stringField(const nlohmann::json& entry, const char* key,
                        const std::string& fallback = {});
// "type[tag]" for messages.
std::string entryName(const nlohmann::json& entry);

}  // namespace engine::protocol
