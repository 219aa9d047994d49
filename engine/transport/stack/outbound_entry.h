// Shared steps of the encrypted outbounds' registry factories: decode the entry into the
// configuration model's record, and refuse what every such outbound leaves out (multiplex).
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "engine/adapter/socksaddr.h"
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

inline adapter::Socksaddr serverOf(const std::string& host, uint16_t port) {
  if (host.empty()) throw std::invalid_argument("missing server");
  if (port == 0) throw std::invalid_argument("missing server_port");
  return adapter::Socksaddr::fromHostPort(host, port);
}

// Multiplexing (smux, yamux, h2mux) is not runnable in this engine.
template <class Mux>
void refuseMultiplex(const std::string& name, const Mux& mux) {
  if (mux.enabled) {
    throw std::invalid_argument(name + ": multiplex" +
                                (mux.protocol.empty() ? "" : " \"" + mux.protocol + "\"") +
                                " is not supported by this engine");
  }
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
