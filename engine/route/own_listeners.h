// The addresses the instance itself listens on (its inbounds' TCP and UDP sockets, the API
// controller), so that the router and the dialers refuse a connection bound for one of them: it
// would come back in through that listener and be routed again, a loop that eats descriptors
// until the listener runs out of budget. A socket listening on every address (0.0.0.0, ::) stands
// for every local address of the machine with its port. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/adapter/metadata.h"

namespace engine::route {

class OwnListeners : public std::enable_shared_from_this<OwnListeners> {
 public:
  static std::shared_ptr<OwnListeners> create() {
    return std::shared_ptr<OwnListeners>(new OwnListeners());
  }

  // One listening address, listed while the handle lives (the listener holds it until it closes).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset() noexcept;

   private:
    friend class OwnListeners;
    Registration(std::shared_ptr<OwnListeners> owner, uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<OwnListeners> owner_;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Registration add(adapter::Network network, const boost::asio::ip::address& address,
                                 uint16_t port);

  // Whether a connection of `network` to `address`:`port` would reach one of the listeners.
  bool reaches(adapter::Network network, boost::asio::ip::address address, uint16_t port) const;

 private:
  OwnListeners() = default;
  struct Entry {
    uint64_t id;
    adapter::Network network;
    boost::asio::ip::address address;
    uint16_t port;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t next_ = 1;
};

// Whether `address` is one of this machine's own: a loopback address or one of its interfaces'.
bool isLocalAddress(const boost::asio::ip::address& address);

}  // namespace engine::route
