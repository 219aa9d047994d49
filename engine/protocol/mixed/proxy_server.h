// The server sides of the mixed inbound: SOCKS4/4a/5 (CONNECT, and UDP ASSOCIATE for SOCKS5) and
// HTTP proxying (CONNECT and plain forwarding of absolute-form requests). Each takes a connection
// whose first bytes are already buffered in `reader`, finishes the handshake and hands the
// connection to the router, which answers the client once the outbound is connected.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/metadata.h"
#include "engine/adapter/router.h"
#include "engine/wire/stream_reader.h"
#include "engine/log/logger.h"

namespace engine::protocol::mixed {

struct ServerSettings {
  std::vector<std::pair<std::string, std::string>> users;  // empty: no authentication
  std::chrono::milliseconds udpIdle{60'000};
  bool checkUser(const std::string& user, const std::string& password) const;
};

// Called with the handshake finished: cancels the handshake deadline, forgets the stream in the
// inbound's handshake list (the router owns it from now on).
using HandOff = std::function<void()>;

adapter::Task<void> serveSocks(adapter::StreamPtr stream, adapter::StreamReader& reader,
                               adapter::Metadata metadata, const ServerSettings& settings,
                               adapter::Router& router, log::Logger& logger, HandOff handOff);

adapter::Task<void> serveHttp(adapter::StreamPtr stream, adapter::StreamReader& reader,
                              adapter::Metadata metadata, const ServerSettings& settings,
                              adapter::Router& router, log::Logger& logger, HandOff handOff);

}  // namespace engine::protocol::mixed
