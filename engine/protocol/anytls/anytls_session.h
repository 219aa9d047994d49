// One session of an anytls client: the TLS connection to the server once the client has sent
// its authentication (SHA-256 of the password and padding, the session's write 0), carrying
// streams in frames (anytls_frame.h). The first stream of a session sends the client's settings
// with its opening; every stream opens with its destination in SOCKS form. The session's writes
// are shaped by its padding scheme (padding_scheme.h). The protocol has no half close: a kFin
// ends a stream for both sides, and its receiver answers nothing. So shutdownWrite() sends the
// stream's kFin and ends its reads too, once what had arrived is read.
//
// Threads: a session runs its reader and writer on the executor of its connection (one I/O
// context of the instance); every method but close() must be called there, and so must its
// streams' operations. Ownership: streams keep their session alive, and its loops keep it alive
// until the connection ends. A session that failed fails its streams' pending and later
// operations with std::runtime_error "<name>: <reason>".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/log/logger.h"
#include "engine/protocol/anytls/padding_scheme.h"

namespace engine::protocol::anytls {

class Session;

struct SessionOptions {
  std::string name;  // "anytls[tag]", in front of every message
  std::array<uint8_t, 32> passwordHash{};
  PaddingScheme padding = PaddingScheme::defaultScheme();
  std::string client;             // the settings' "client"; empty: left out
  log::Logger* logger = nullptr;  // the server's alerts and what this side refuses of the server
  // The padding scheme the server wants for the client's later sessions.
  std::function<void(const PaddingScheme&)> onPaddingScheme;
  // The session's last stream closed and the session takes new streams.
  std::function<void(std::shared_ptr<Session>)> onIdle;
};

class Session {
 public:
  virtual ~Session() = default;
  // A new stream to `destination`, once its opening went out to the server. Throws
  // std::runtime_error when the session has failed or is closed.
  virtual adapter::Task<adapter::StreamPtr> open(const adapter::Socksaddr& destination) = 0;
  // False once the session failed or was closed.
  virtual bool usable() const = 0;
  // Streams opened and not yet closed.
  virtual std::size_t streams() const = 0;
  // Ends the connection; every stream fails. Safe from any thread.
  virtual void close() noexcept = 0;
};

// Sends the authentication on `tls`, a TLS connection to the server, and starts the session.
adapter::Task<std::shared_ptr<Session>> startSession(adapter::StreamPtr tls,
                                                     SessionOptions options);

}  // namespace engine::protocol::anytls
