// HTTP/1.1 upgrade: the client sends a GET with "Connection: Upgrade", the server answers
// "101 Switching Protocols", and the connection then carries raw bytes (the "httpupgrade"
// transport) or WebSocket frames (the "ws" transport, which builds on these helpers).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/wire/http1.h"
#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

// The request head for `settings` (path, Host, extra headers) plus `extraFields`. Throws
// std::invalid_argument when the path or a header holds a line break.
adapter::http::Head upgradeRequest(const TransportSettings& settings,
                                   const std::string& defaultHost, const std::string& path,
                                   const std::string& upgrade,
                                   std::vector<std::pair<std::string, std::string>> extraFields);

// Writes `request` and reads the response head (at most 16 KiB) through `reader`, which keeps
// the bytes that follow it. Throws std::runtime_error "<what>: ..." when the server answers with
// anything but 101.
adapter::Task<adapter::http::Response> exchangeUpgrade(adapter::Stream& stream,
                                                       adapter::StreamReader& reader,
                                                       const adapter::http::Head& request,
                                                       const std::string& what);

// The "httpupgrade" transport.
adapter::Task<adapter::StreamPtr> httpUpgrade(adapter::StreamPtr inner,
                                              const TransportSettings& settings,
                                              const std::string& host);

}  // namespace engine::transport
