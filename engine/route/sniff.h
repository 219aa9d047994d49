// Sniffers for the router's "sniff" action: recognise a protocol from a connection's first
// bytes (a UDP flow's first datagram) and record it (and the host name it names) in the
// Metadata. "tls" reads the server name of a ClientHello, "http" the Host header of a request,
// "dns" a query over TCP or UDP, "quic" the server name of a QUIC Initial (quic_sniff.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/route/router.h"

namespace engine::route {

// The server name of a TLS ClientHello record; nullopt when `head` is not one (or is cut short).
std::optional<std::string> tlsServerName(std::string_view head);
// The Host of an HTTP/1.x request head, without the port.
std::optional<std::string> httpHost(std::string_view head);
// True when `head` is a DNS query framed for TCP (two length bytes, then the message).
bool looksLikeDnsStream(std::string_view head);
// True when `datagram` is a DNS query as sent over UDP.
bool looksLikeDnsDatagram(std::string_view datagram);

std::shared_ptr<Sniffer> makeTlsSniffer();
std::shared_ptr<Sniffer> makeHttpSniffer();
std::shared_ptr<Sniffer> makeDnsSniffer();
// Adds the four to `router` under the names "tls", "http", "dns" and "quic".
void addBuiltinSniffers(Router& router);

}  // namespace engine::route
