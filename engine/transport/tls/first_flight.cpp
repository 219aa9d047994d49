#include "engine/transport/tls/first_flight.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/exec/coro_warnings.h"
#include "engine/crypto/hash.h"

namespace engine::transport {

namespace asio = boost::asio;

adapter::Task<void> sendFirstFlight(adapter::Stream& inner, std::vector<uint8_t> bytes,
                                    const TlsSettings& s) {
  if (s.recordFragment) {
    std::vector<uint8_t> out;
    std::size_t pos = 0;
    while (pos + 5 <= bytes.size()) {
      std::size_t len = std::size_t(bytes[pos + 3]) << 8 | bytes[pos + 4];
      if (pos + 5 + len > bytes.size()) break;
      if (bytes[pos] != 0x16) {
        out.insert(out.end(), bytes.begin() + pos, bytes.begin() + pos + 5 + len);
      } else {
        std::size_t off = 0;
        while (off < len) {
          std::size_t part = std::min<std::size_t>(
              len - off, crypto::randomBetween(s.fragmentSize.min, s.fragmentSize.max));
          out.insert(out.end(),
                     {0x16, bytes[pos + 1], bytes[pos + 2], uint8_t(part >> 8), uint8_t(part)});
          out.insert(out.end(), bytes.begin() + pos + 5 + off,
                     bytes.begin() + pos + 5 + off + part);
          off += part;
        }
      }
      pos += 5 + len;
    }
    out.insert(out.end(), bytes.begin() + pos, bytes.end());
    bytes = std::move(out);
  }
  if (!s.fragment) {
    co_await inner.writeAll(asio::buffer(bytes));
    co_return;
  }
  asio::steady_timer timer(inner.executor());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t part = std::min<std::size_t>(
        bytes.size() - pos, crypto::randomBetween(s.fragmentSize.min, s.fragmentSize.max));
    co_await inner.writeAll(asio::buffer(bytes.data() + pos, part));
    pos += part;
    if (pos < bytes.size()) {
      uint32_t ms = crypto::randomBetween(s.fragmentSleepMs.min, s.fragmentSleepMs.max);
      if (ms > 0) {
        timer.expires_after(std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
  }
}

}  // namespace engine::transport
