// How the app finds the public address of a server it names: an address literal stands as it is;
// a name goes to the system's resolver within a limit, then to the DNS-over-HTTPS resolvers' JSON
// API one after another. Only public addresses count: loopback, private, link-local, unique-local
// and the engine's fake-DNS range say nothing about where a server is. Used by the connect's
// runtime region and by the IP information, each with its own limits. Main loop thread only.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/http_client/dio_http_client.h"
#include "app/core/logger/logger.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"

namespace app::core::net {

// The system's resolver: the addresses of a host in the resolver's order.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual tk::Future<std::vector<std::string>> resolve(const std::string& host) = 0;
  // getaddrinfo on a worker thread.
  static std::shared_ptr<HostResolver> system();
};

// Loopback, private, link-local, unique-local and the engine's fake-DNS range 198.18.0.0/15; a
// text that is no address counts as private.
bool isPrivateOrLoopback(const std::string& address);

// The first public address among the "data" entries of a DNS JSON answer's "Answer" list.
std::optional<std::string> publicAddressInDnsJson(const nlohmann::json& answer);

struct HostLookup {
  http_client::DioHttpClient& client;
  std::shared_ptr<HostResolver> resolver;
  // Base addresses without a trailing "/": the first two asked at "/resolve", the third at
  // "/dns-query" with JSON accepted. Each goes direct, never through the core.
  std::vector<std::string> dohResolvers;
  tk::Clock& clock;
  tk::Duration systemLimit;
  // The DNS-over-HTTPS requests' time-outs and cancel token (statuses below 500 are read).
  tk::http::Request request;
  // When given, why a step failed goes to its debug lines and a resolver's answer to info.
  const logger::Logger* logger = nullptr;
};

// The public address of `host`, or nothing when no step gives one. Never fails. The objects
// `how` refers to must outlive the look-up.
tk::Future<std::optional<std::string>> lookupPublicAddress(HostLookup how, std::string host);

}  // namespace app::core::net
