// What the network transports share once a server is reached: the host name it is known by, the
// check of an answer against its query, and the error text of a failed exchange.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/wire/dns_message.h"
#include "engine/dns/transport.h"

namespace engine::dns {

// The server's host name, or its address when it has none: the TLS server name and HTTP host.
std::string hostText(const RemoteServer& s);

// Parses `wire` as the answer to `q`; throws an error naming the server when it is not one.
Message checkAnswer(const RemoteServer& s, const Message& q, std::string_view wire);

// The failure in flight (call it inside a catch block) as an error naming the server; a time-out
// wins over the error the closed connection caused.
std::runtime_error currentServerError(const RemoteServer& s, bool timedOut);

}  // namespace engine::dns
