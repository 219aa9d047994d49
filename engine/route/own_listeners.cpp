#include "engine/route/own_listeners.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace engine::route {

namespace asio = boost::asio;

namespace {

// IPv4 addresses as themselves, also where a dual-stack socket shows them mapped into IPv6.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Whether a socket listening on every address of `listening`'s family takes a connection to
// `to`: an IPv6 one listens dual-stack, as the engine's listeners do.
bool sameFamilyOrDualStack(const asio::ip::address& listening, const asio::ip::address& to) {
  return listening.is_v6() || to.is_v4();
}

}  // namespace

bool isLocalAddress(const asio::ip::address& address) {
  const asio::ip::address a = plain(address);
  if (a.is_loopback() || a.is_unspecified()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found = ntohl(in->sin_addr.s_addr) == a.to_v4().to_uint();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto bytes = a.to_v6().to_bytes();
      found = std::memcmp(in6->sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

OwnListeners::Registration::Registration(Registration&& o) noexcept
    : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}

OwnListeners::Registration& OwnListeners::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void OwnListeners::Registration::reset() noexcept {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu_);
    std::erase_if(owner_->entries_, [this](const Entry& e) { return e.id == id_; });
  }
  owner_.reset();
  id_ = 0;
}

OwnListeners::Registration OwnListeners::add(adapter::Network network,
                                             const asio::ip::address& address, uint16_t port) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  entries_.push_back({id, network, plain(address), port});
  return Registration(shared_from_this(), id);
}

bool OwnListeners::reaches(adapter::Network network, asio::ip::address address,
                           uint16_t port) const {
  address = plain(address);
  // A connection to the unspecified address goes to the machine itself, as to its loopback.
  if (address.is_unspecified()) {
    address = address.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
  }
  bool wildcard = false;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.network != network || e.port != port) continue;
      if (e.address == address) return true;
      wildcard =
          wildcard || (e.address.is_unspecified() && sameFamilyOrDualStack(e.address, address));
    }
  }
  // Asked of the system only for a port some listener holds on every address.
  return wildcard && isLocalAddress(address);
}

}  // namespace engine::route
