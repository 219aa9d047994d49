// The TCP state machine of an accepting stack against a plain model of the byte stream: a peer
// opens a connection (its initial sequence number, window scale and segment size from the input,
// so some runs cross 2^32) and sends segments of one known stream — in order, out of order,
// overlapping, repeated, with edge values of window and acknowledgement — while the reader takes
// bytes now and then and the clock moves. Checked throughout: every byte handed to the reader is
// the stream's byte at that offset; the stack never acknowledges more than the peer has sent
// without a gap, nor less than it handed over; once the peer sends the rest in order, the whole
// stream arrives. The stack's own debug checks (check.h) run too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "engine/netstack/ip_packet.h"
#include "engine/netstack/stack.h"
#include "engine/testing/manual_clock.h"

namespace {

namespace asio = boost::asio;
using namespace engine::netstack;
using engine::adapter::Socksaddr;
using engine::crypto::Bytes;

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "tcp stream model: %s\n", what);
  std::abort();
}

// The stream's byte at `offset`.
uint8_t streamByte(std::size_t offset) { return uint8_t((offset * 2654435761u) >> 13); }

// The input, then (once it is used up) a generator seeded from it, so a short input still drives
// a long run the same way each time.
class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {
    for (std::size_t i = 0; i < size; ++i) state_ = state_ * 1099511628211u ^ data[i];
  }
  uint32_t next(uint32_t below) {
    uint32_t v;
    if (at_ + 2 <= size_) {
      v = uint32_t(data_[at_]) << 8 | data_[at_ + 1];
      at_ += 2;
    } else {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      v = uint32_t(state_ >> 16);
      ++generated_;
    }
    return below ? v % below : v;
  }
  uint32_t word() { return next(0) << 16 | next(0); }
  bool exhausted() const { return generated_ > 400; }

 private:
  const uint8_t* data_;
  std::size_t size_, at_ = 0;
  uint64_t state_ = 1469598103934665603u;
  int generated_ = 0;
};

struct Run {
  asio::io_context io;
  engine::testing::ManualClock clock;
  std::shared_ptr<Stack> stack;
  engine::adapter::StreamPtr stream;
  const asio::ip::address peer = asio::ip::make_address("10.0.0.2");
  const asio::ip::address us = asio::ip::make_address("10.0.0.1");
  uint32_t peerIss = 0, ourIss = 0;
  uint8_t shift = 0;
  bool synAckSeen = false;
  std::optional<std::size_t> highestAck;  // of what the stack acknowledged, as a stream offset
  uint32_t lastWindow = 0;
  std::vector<uint8_t> delivered;
  std::vector<uint8_t> readBuf = std::vector<uint8_t>(5000);
  bool reading = false, ended = false;
  std::size_t sentPrefix = 0;               // bytes the peer sent without a gap from offset 0
  std::map<std::size_t, std::size_t> sent;  // the peer's segments: start -> end

  void onOutput(const Bytes& packet) {
    auto p = parsePacket(packet);
    if (!p || p->protocol != kProtoTcp) failed("the stack sent a packet that does not parse");
    const auto& h = p->tcp;
    if (h.flags & tcp_flags::kSyn) {
      ourIss = h.seq;
      synAckSeen = true;
      return;
    }
    if (!(h.flags & tcp_flags::kAck) || !synAckSeen) return;
    const uint32_t acked = h.ack - peerIss - 1;
    if (acked > sentPrefix) failed("acknowledged bytes the peer did not send");
    if (acked < delivered.size()) failed("acknowledged less than it handed to the reader");
    highestAck = acked;
    lastWindow = uint32_t(h.window) << 7;
  }

  void segment(std::size_t offset, std::size_t len, uint8_t extraFlags, uint16_t window,
               uint32_t ack) {
    std::vector<uint8_t> payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = streamByte(offset + i);
    TcpHeader t;
    t.srcPort = 5000;
    t.dstPort = 80;
    t.seq = peerIss + 1 + uint32_t(offset);
    t.ack = ack;
    t.flags = tcp_flags::kAck | extraFlags;
    t.window = window;
    if (len) {
      auto& end = sent[offset];
      end = std::max(end, offset + len);
      for (auto it = sent.begin(); it != sent.end() && it->first <= sentPrefix; ++it)
        sentPrefix = std::max(sentPrefix, it->second);
    }
    stack->input(buildTcp(peer, us, t, payload));
  }

  void read() {
    if (reading || ended || !stream) return;
    reading = true;
    asio::co_spawn(
        io,
        [this]() -> engine::adapter::Task<void> {
          std::size_t n = 0;
          try {
            n = co_await stream->readSome(asio::buffer(readBuf.data(), readBuf.size()));
          } catch (...) {
            ended = true;
          }
          const std::size_t base = delivered.size();
          for (std::size_t i = 0; i < n; ++i)
            if (readBuf[i] != streamByte(base + i)) failed("handed the reader a wrong byte");
          delivered.insert(delivered.end(), readBuf.begin(), readBuf.begin() + std::ptrdiff_t(n));
          if (n == 0) ended = true;
          reading = false;
        },
        asio::detached);
    settle();
  }
  // Runs what is ready now (a poll that ran dry leaves the context stopped until restarted).
  void settle() {
    io.restart();
    io.poll();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  Run r;
  StackConfig cfg;
  cfg.accepting = true;
  cfg.tcpBufferSize = 8192 + script.next(3) * 8192;
  StackHandlers h;
  h.output = [&r](Bytes p) { r.onOutput(p); };
  h.onTcp = [&r](engine::adapter::StreamPtr s, Socksaddr, Socksaddr) { r.stream = std::move(s); };
  r.stack = Stack::create(r.io.get_executor(), r.clock, cfg, h);
  // Near the end of the sequence space half of the time.
  r.peerIss = script.next(2) ? 0xffffffffu - script.next(8000) : script.word();
  TcpHeader syn;
  syn.srcPort = 5000;
  syn.dstPort = 80;
  syn.seq = r.peerIss;
  syn.flags = tcp_flags::kSyn;
  syn.window = 65535;
  syn.mss = uint16_t(536 + script.next(1000));
  syn.windowScale = uint8_t(script.next(9));
  r.stack->input(buildTcp(r.peer, r.us, syn, {}));
  if (!r.synAckSeen) failed("no answer to a SYN");
  // The handshake's last step.
  r.segment(0, 0, 0, 65535, r.ourIss + 1);
  if (!r.stream) failed("the connection was not handed over");

  const std::size_t total = 20000 + script.next(60000);
  while (!script.exhausted()) {
    switch (script.next(6)) {
      case 0:
      case 1: {  // a segment somewhere around what was acknowledged
        const std::size_t base = r.highestAck.value_or(0);
        std::size_t offset = base + script.next(3 * 1460);
        if (script.next(4) == 0) offset = offset > 3000 ? offset - script.next(3000) : 0;
        if (offset >= total) break;
        const std::size_t len = std::min<std::size_t>(script.next(3000), total - offset);
        const uint16_t windows[] = {0, 1, 65535, uint16_t(script.next(0))};
        const uint32_t acks[] = {r.ourIss + 1, r.ourIss, r.ourIss + 2, script.word()};
        const uint8_t flags = script.next(3) == 0 ? tcp_flags::kPsh : 0;
        r.segment(offset, len, flags, windows[script.next(4)], acks[script.next(4)]);
        break;
      }
      case 2: {  // the next segment in order
        const std::size_t at = std::min(total, r.highestAck.value_or(0));
        r.segment(at, std::min<std::size_t>(1460, total - at), 0, 65535, r.ourIss + 1);
        break;
      }
      case 3:
        r.read();
        break;
      case 4:
        r.clock.advance(std::chrono::milliseconds(script.next(300)));
        r.settle();
        break;
      default:  // a bare duplicate of an acknowledgement
        r.segment(0, 0, 0, uint16_t(script.next(0)), r.ourIss + 1);
        break;
    }
    r.settle();
  }
  // The rest in order, as a well-behaved peer sends it: the whole stream must arrive.
  for (int rounds = 0; rounds < 2000 && r.delivered.size() < total && !r.ended; ++rounds) {
    const std::size_t at = r.highestAck.value_or(0);
    if (at < total) {
      const std::size_t room = std::max<std::size_t>(r.lastWindow, 1);
      r.segment(at, std::min({std::size_t(1460), total - at, room}), 0, 65535, r.ourIss + 1);
    }
    r.read();
    r.clock.advance(std::chrono::milliseconds(100));
    r.settle();
  }
  if (r.delivered.size() != total) failed("the stream did not arrive whole once sent in order");
  // A parked read ends with the stream's close before the stream goes.
  r.stream->close();
  r.settle();
  r.stream.reset();
  r.stack->close();
  r.settle();
  return 0;
}
