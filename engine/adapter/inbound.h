// Inbounds accept connections, describe them in Metadata and hand them to the router.
#pragma once

#include <string>

namespace engine::adapter {

class Inbound {
 public:
  virtual ~Inbound() = default;
  virtual const std::string& tag() const = 0;
  virtual const std::string& type() const = 0;
  // Opens listeners; throws with a message naming the inbound when it cannot.
  virtual void start() = 0;
  // Stops accepting and closes every connection it accepted. Idempotent.
  virtual void close() noexcept = 0;
};

}  // namespace engine::adapter
