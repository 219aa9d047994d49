// The server name a TLS ClientHello asks for (its server_name extension), read by the "tls"
// sniffer from a TCP stream's first record and by the "quic" sniffer from the CRYPTO frames of a
// QUIC Initial, and where it stands in the message, for the writer that splits a ClientHello there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine::route {

// `handshake` starts with a handshake message header (type 1, 24-bit length) and may be cut
// short. The name comes back in lower case; nullopt when there is none, it is not a valid host
// name, or the message ends before it.
std::optional<std::string> clientHelloServerName(std::string_view handshake);

// Where the server_name extension and its (valid) name lie in `handshake`, in bytes from its start.
struct ServerNamePlace {
  std::size_t extension = 0;  // the extension's type field
  std::size_t name = 0;
  std::size_t nameLength = 0;
};
std::optional<ServerNamePlace> clientHelloServerNamePlace(std::string_view handshake);

}  // namespace engine::route
