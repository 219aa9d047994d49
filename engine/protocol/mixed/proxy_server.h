// The server sides of the mixed inbound: SOCKS4/4a/5 (CONNECT, and UDP ASSOCIATE for SOCKS5) and
// HTTP proxying (CONNECT and plain forwarding of absolute-form requests). Each takes a connection
// whose first bytes are already buffered in `reader` and finishes the handshake; a connection to
// relay comes back as a `Routing` for the caller to hand to the router, which answers the client
// once the outbound is connected.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/metadata.h"
#include "engine/adapter/router.h"
#include "engine/wire/stream_reader.h"
#include "engine/log/logger.h"
#include "engine/route/own_listeners.h"

namespace engine::protocol::mixed {

struct ServerSettings {
  std::vector<std::pair<std::string, std::string>> users;  // empty: no authentication
  std::chrono::milliseconds udpIdle{60'000};
  // Where a UDP association lists its socket's address while it lives; may be null.
  route::OwnListeners* ownListeners = nullptr;
  bool checkUser(const std::string& user, const std::string& password) const;
};

// Called with the handshake finished: cancels the handshake deadline, forgets the stream in the
// inbound's handshake list (the router owns it from now on).
using HandOff = std::function<void()>;

// A connection whose handshake is done, for Router::routeConnection. The handshake returns it
// instead of routing it itself, so that its coroutine frames and the reader's buffer are gone
// while the connection relays: an idle connection holds only what the relay needs.
struct Routing {
  adapter::StreamPtr stream;
  adapter::Metadata metadata;
  adapter::ConnectReply reply;
};

// Nothing when the handshake ended the connection itself (refused, answered, or a SOCKS5 UDP
// association, which runs to its end inside).
adapter::Task<std::optional<Routing>> serveSocks(
    adapter::StreamPtr stream, adapter::StreamReader& reader, adapter::Metadata metadata,
    const ServerSettings& settings, adapter::Router& router, log::Logger& logger, HandOff handOff);

adapter::Task<std::optional<Routing>> serveHttp(adapter::StreamPtr stream,
                                                adapter::StreamReader& reader,
                                                adapter::Metadata metadata,
                                                const ServerSettings& settings, log::Logger& logger,
                                                HandOff handOff);

}  // namespace engine::protocol::mixed
