// What a TLS client session hands over when its peer stops sealing records and sends the rest
// of the connection raw on the stream below (the VLESS vision flow's "direct" mode): what it had
// taken in but not handed out, and the stream below. Both TLS clients of the engine offer it.
#pragma once

#include "engine/adapter/stream.h"
#include "engine/crypto/bytes.h"

namespace engine::transport {

class RawHandoff {
 public:
  struct Unread {
    crypto::Bytes plaintext;  // application data opened but not read yet
    crypto::Bytes raw;        // bytes read from below but not opened as records
  };
  virtual ~RawHandoff() = default;
  // Takes both out of the session; the session is not read again afterwards.
  virtual Unread takeUnread() = 0;
  virtual adapter::Stream& below() = 0;
};

}  // namespace engine::transport
