#include "engine/protocol/socks/socks_address.h"

#include "engine/wire/socksaddr_wire.h"

namespace engine::protocol::socks {

void appendUdpHeader(std::string& out, const adapter::Socksaddr& addr) {
  out.append("\0\0\0", 3);
  adapter::appendSocksaddr(out, addr);
}

std::size_t parseUdpHeader(std::string_view d, adapter::Socksaddr& out) {
  if (d.size() < 4 || d[2] != 0) return 0;  // fragments are not supported: dropped
  std::size_t used = 0;
  auto a = adapter::parseSocksaddr(d.substr(3), used);
  if (!a) return 0;
  out = std::move(*a);
  return used + 3;
}

}  // namespace engine::protocol::socks
