// The client side of one multiplexed session: the connection to the reserved destination, after
// its session header (and, when padded, under the padding frames), carrying logical streams in
// smux version 1, yamux or HTTP/2 ("h2mux") framing.
//
// Threads: a session runs its reader and writer coroutines on the executor it was made on (an
// I/O context of the instance, one thread); every method but close() must be called there, and
// so must the streams' operations. Ownership: streams keep the session alive; the loops keep it
// alive until the connection ends. A session that failed fails every stream's pending and later
// operation with std::runtime_error "multiplex session ...: <reason>".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"
#include "engine/protocol/mux/mux_wire.h"

namespace engine::protocol::mux {

class Session {
 public:
  virtual ~Session() = default;
  // A new logical stream: its writes and reads are the stream's bytes (the stream request and
  // status are the caller's). Throws std::runtime_error when the session has failed.
  virtual adapter::StreamPtr open() = 0;
  // False once the session failed or went away: no new stream goes on it.
  virtual bool usable() const = 0;
  // Streams opened and not yet closed.
  virtual std::size_t streams() const = 0;
  // Ends the connection; every stream fails. Safe from any thread.
  virtual void close() noexcept = 0;
};

// Starts a session of `protocol` on `inner` (the session header is already sent). `name`
// prefixes error messages ("vless[out]").
adapter::Task<std::shared_ptr<Session>> startSession(Protocol protocol, adapter::StreamPtr inner,
                                                     std::string name);

// The padding frames of a padded session over `inner`: the first kPaddedFrames writes and
// frames read are framed with random padding (256 to 767 zero bytes), the rest goes unframed.
class PaddingStream final : public adapter::Stream {
 public:
  explicit PaddingStream(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::StreamPtr inner_;
  adapter::StreamReader reader_{*inner_, 16 * 1024};
  int framesWritten_ = 0;
  int framesRead_ = 0;
  std::size_t dataLeft_ = 0;     // of the frame being read
  std::size_t paddingLeft_ = 0;  // of the frame being read
  bool inFrame_ = false;
};

}  // namespace engine::protocol::mux
