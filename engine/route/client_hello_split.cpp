#include "engine/route/client_hello_split.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "engine/exec/async.h"
#include "engine/wire/big_endian.h"
#include "engine/route/client_hello.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Task;

namespace {

constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecord = 16 * 1024;
constexpr std::chrono::milliseconds kAckPoll{1};

// Runs on a strand of its own: the timer's callback and the wait are never at the same time.
Task<void> sleepOnStrand(const adapter::Clock* clock, std::chrono::milliseconds d) {
  auto strand = co_await asio::this_coro::executor;
  auto done = std::make_shared<adapter::Signal>(strand);
  auto timer = clock->startTimer(strand, d, [done] { done->set(); });
  co_await done->wait();
}

// Waits `d` on `clock`.
Task<void> sleepOn(const adapter::Clock& clock, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), sleepOnStrand(&clock, d), asio::use_awaitable);
}

// The pause after one segment: until the peer has acknowledged everything sent, unless that
// cannot be watched or takes the fallback delay; an acknowledgement sooner than a local round
// trip means the pause is the fallback delay.
Task<void> pauseAfterSegment(adapter::Stream& remote, const HelloSplit& split,
                             const adapter::Clock& clock) {
  auto* tcp = dynamic_cast<transport::TcpStream*>(&remote);
  const auto start = clock.now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  };
  if (tcp) {
    const int fd = tcp->socket().native_handle();
    for (;;) {
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) break;
      if (queued == 0) {
        if (waited() >= kLocalRoundTrip) co_return;
        break;
      }
      if (waited() >= split.fallbackDelay) co_return;
      co_await sleepOn(clock, kAckPoll);
    }
  }
  co_await sleepOn(clock, split.fallbackDelay - waited());
}

}  // namespace

std::size_t helloBytesMissing(std::string_view head) {
  if (head.size() < kRecordHeader || uint8_t(head[0]) != 0x16) return 0;
  const std::size_t length = adapter::readBe16(head, 3);
  if (length > kMaxRecord) return 0;
  const std::size_t whole = kRecordHeader + length;
  return head.size() < whole ? whole - head.size() : 0;
}

std::vector<std::string> helloPieces(std::string_view head, bool records) {
  if (head.size() < kRecordHeader || uint8_t(head[0]) != 0x16 || helloBytesMissing(head) != 0)
    return {};
  const std::size_t length = adapter::readBe16(head, 3);
  const std::string_view payload = head.substr(kRecordHeader, length);
  auto place = clientHelloServerNamePlace(payload);
  if (!place || place->name + place->nameLength > payload.size()) return {};
  // Cut points in the payload: the extension's start and the middle of the name.
  std::vector<std::size_t> cuts{0, place->extension, place->name + place->nameLength / 2,
                                payload.size()};
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::string_view part = payload.substr(cuts[i], cuts[i + 1] - cuts[i]);
    std::string piece;
    if (records) {
      piece = {head[0], head[1], head[2], char(part.size() >> 8), char(part.size() & 0xff)};
    } else if (i == 0) {
      piece = std::string(head.substr(0, kRecordHeader));
    }
    piece += part;
    pieces.push_back(std::move(piece));
  }
  pieces.back() += head.substr(kRecordHeader + length);
  return pieces;
}

Task<void> writeClientHello(adapter::Stream& remote, std::string_view head, const HelloSplit& split,
                            const adapter::Clock& clock) {
  std::vector<std::string> pieces;
  if (split.any()) pieces = helloPieces(head, split.records);
  if (pieces.empty()) {
    co_await remote.writeAll(asio::buffer(head));
    co_return;
  }
  if (!split.segments) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    co_await remote.writeAll(asio::buffer(whole));
    co_return;
  }
  if (auto* tcp = dynamic_cast<transport::TcpStream*>(&remote)) {
    boost::system::error_code ignored;
    tcp->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    co_await remote.writeAll(asio::buffer(pieces[i]));
    if (i + 1 < pieces.size()) co_await pauseAfterSegment(remote, split, clock);
  }
}

}  // namespace engine::route
