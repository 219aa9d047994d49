// Steps of the registry factories that still take an entry's JSON object: decode it into the
// configuration model's record, and name the entry in errors. (The typed factories of the server
// outbounds use protocol/server_outbound.h instead.)
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "engine/option/codec.h"

namespace engine::transport {

// Decodes `entry` and returns its options record of type T; throws std::invalid_argument
// "<type>[<tag>]: ..." when it does not decode as that kind.
template <class T>
T decodeEntry(const nlohmann::json& entry, std::string& name) {
  auto ordered = nlohmann::ordered_json::parse(entry.dump());
  name = ordered.value("type", std::string()) + "[" + ordered.value("tag", std::string()) + "]";
  auto decoded = option::decodeOutbound(ordered);
  if (!decoded) {
    throw std::invalid_argument(name + ": " + decoded.error().path + ": " +
                                decoded.error().message);
  }
  const T* options = decoded->template as<T>();
  if (!options) throw std::invalid_argument(name + ": unexpected options record");
  return *options;
}

// Runs `make` and prefixes a failure with the entry's name.
template <class F>
auto namedErrors(const std::string& name, F make) {
  try {
    return make();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(name + ": " + e.what());
  }
}

}  // namespace engine::transport
