#include "engine/netstack/stack.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <deque>
#include <map>

#include "engine/crypto/hash.h"
#include "engine/netstack/byte_ring.h"
#include "engine/netstack/check.h"
#include "engine/netstack/ip_packet.h"
#include "engine/netstack/sack_scoreboard.h"
#include "engine/netstack/send_shadow.h"
#include "engine/netstack/waiter.h"

namespace engine::netstack {

namespace asio = boost::asio;
using adapter::Socksaddr;
using adapter::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 100ms;
constexpr auto kMinRto = 200ms;
constexpr auto kMaxRto = 60s;
constexpr auto kInitialRto = 1s;
constexpr int kSynRetries = 6;
constexpr int kDataRetries = 12;
constexpr uint8_t kOurWindowScale = 7;
constexpr std::size_t kUdpQueueLimit = 512;
constexpr auto kOrphanLinger = 60s;
// Duplicate acknowledgements (or segments' worth of bytes reported held above a hole) that
// make the hole count as lost.
constexpr uint32_t kDupThresh = 3;

bool seqLt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
bool seqLe(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

[[noreturn]] void throwError(boost::system::errc::errc_t e, const char* what) {
  throw boost::system::system_error(boost::system::errc::make_error_code(e), what);
}

asio::ip::address anyOf(bool v6) {
  return v6 ? asio::ip::address(asio::ip::address_v6::any())
            : asio::ip::address(asio::ip::address_v4::any());
}

uint32_t randomIss() {
  uint32_t v;
  crypto::randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace

struct Stack::TcpConn {
  enum class State { kSynSent, kSynReceived, kEstablished, kClosed };
  Key key;
  asio::ip::address local, remote;
  uint16_t localPort = 0, remotePort = 0;
  State state = State::kClosed;
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, rcvNxt = 0;
  uint32_t irs = 0;        // the peer's initial sequence number
  uint32_t delivered = 0;  // bytes handed to the reader so far (modulo 2^32, as sequence numbers)
  // The highest sequence number sent so far: after a time-out sndNxt goes back to sndUna, and
  // an acknowledgement up to sndMax (of data the peer kept) is still valid.
  uint32_t sndMax = 0;
  std::optional<uint32_t> finSeq;  // where our FIN went, once it was sent
  uint32_t sndWnd = 0, lastAdvertised = 0;
  uint8_t sndShift = 0, rcvShift = 0;
  uint32_t mss = 536, ourMss = 1460;
  ByteRing sendBuf;       // bytes from sndUna on: in flight, then unsent
  SendShadow sendShadow;  // the same bytes again, in checked builds
  ByteRing recvBuf;
  // Segments that arrived ahead of rcvNxt, by sequence number, each within the window it was
  // offered: kept until the gap before them fills, so one lost packet costs one retransmission
  // rather than the whole window after it.
  std::map<uint32_t, crypto::Bytes> ahead;
  std::optional<uint32_t> aheadFin;  // sequence number of a FIN that arrived ahead
  std::size_t aheadBytes = 0;
  uint32_t lastAhead = 0;  // where the latest segment kept ahead starts
  // Both sides offered selective acknowledgements in their SYNs.
  bool sackOk = false;
  // Sending side: what the peer reported holding beyond sndUna, and loss recovery: from the
  // moment losses are found until everything sent before (up to recoveryPoint) is acknowledged,
  // holes are sent again once each (up to highRxt so far) as the pipe leaves room.
  SackScoreboard sacked;
  bool inRecovery = false;
  uint32_t recoveryPoint = 0, highRxt = 0;
  // sndMax when a hole last went again: once the peer reports holding data sent after that, the
  // holes still missing below highRxt were lost again.
  uint32_t rxtMark = 0;
  // Tail loss probe: when acknowledgements stop well before the time-out, one segment goes (new
  // data or the last one again) so that the peer's answer shows a lost tail; once per stop.
  bool probed = false;
  uint32_t probeEnd = 0;  // where the probe's segment ends
  std::size_t capacity = 0;
  bool finQueued = false, finSent = false, finAcked = false, finReceived = false;
  bool failed = false, announced = false;
  // Closed by its user while data or the FIN were still on the way: the stack finishes sending
  // them (as a kernel does after close()) and then drops the connection.
  bool orphan = false;
  Clock::time_point orphanSince{};
  std::optional<Clock::time_point> connectDeadline;  // a dial's time limit
  std::string error;
  // Retransmission.
  bool rtoArmed = false;
  Clock::time_point rtoDeadline{}, armedAt{};
  std::chrono::milliseconds rto = kInitialRto;
  std::optional<std::chrono::milliseconds> srtt;
  std::chrono::milliseconds rttvar{0};
  std::optional<std::pair<uint32_t, Clock::time_point>> timed;
  int retries = 0, dupAcks = 0;
  uint32_t cwnd = 0, ssthresh = 1u << 30;
  // In-order segments received since our last acknowledgement; one still unacknowledged waits
  // for the next one, the stack's tick or anything we send.
  int unackedSegments = 0;
  // Built for a segmenting device (StackConfig::segmentOffload).
  bool offload = false;
  // Has something to send at the end of the current input burst.
  bool touched = false;
  Waiter readWaiter, writeWaiter, connectWaiter;

  uint32_t flight() const { return sndNxt - sndUna; }
  std::size_t sendRoom() const { return capacity > sendBuf.size() ? capacity - sendBuf.size() : 0; }
  // The writer is woken once a quarter of the buffer is free again rather than on every
  // acknowledgement: fewer wake-ups, each adding a larger piece.
  std::size_t writeWakeRoom() const { return std::max<std::size_t>(capacity / 4, 1); }
  std::size_t unsentOffset() const { return std::size_t(sndNxt - sndUna) - (finSent ? 1 : 0); }
  // How much the receive window grows before a window update goes on its own: a segment, or
  // half the buffer when that is less (a smaller step invites the peer to send small segments).
  uint32_t windowUpdateStep() const {
    return std::max<uint32_t>(1, std::min<uint32_t>(ourMss, uint32_t(capacity / 2)));
  }
  uint32_t window() const {
    std::size_t free = capacity > recvBuf.size() ? capacity - recvBuf.size() : 0;
    return uint32_t(std::min<std::size_t>(free, std::size_t(65535) << rcvShift));
  }
  void wakeAll() {
    readWaiter.notify();
    writeWaiter.notify();
    connectWaiter.notify();
  }
  // Every byte acknowledged (up to rcvNxt) was handed to the reader or waits in the receive
  // buffer, in order: nothing acknowledged is dropped, nothing is handed over twice.
  void checkReceived() const {
    VEX_NETSTACK_CHECK(
        uint32_t(rcvNxt - irs - 1) == uint32_t(delivered + recvBuf.size() + (finReceived ? 1 : 0)),
        "acknowledged bytes and bytes received differ");
  }
};

struct Stack::UdpFlow {
  Key key;
  asio::ip::address local;  // dialling: our address; accepting: the first destination
  uint16_t localPort = 0;
  asio::ip::address client;  // accepting: where replies go
  uint16_t clientPort = 0;
  std::deque<std::pair<crypto::Bytes, Socksaddr>> queue;
  bool closed = false;
  Waiter waiter;
};

namespace {

// The largest TCP payload of one offloaded packet: whole segments within an IP packet's limit.
std::size_t offloadPayload(const Stack::TcpConn& c) {
  std::size_t room = 65535 - ipHeaderSize(c.local) - 20;
  return std::max<std::size_t>(c.mss, room / c.mss * c.mss);
}

// The blocks of data kept ahead of rcvNxt: the one holding the latest segment first, then the
// others from the highest down.
void sackBlocks(const Stack::TcpConn& c, TcpHeader& h) {
  if (!c.sackOk || c.ahead.empty()) return;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // as offsets from rcvNxt
  for (const auto& [seq, bytes] : c.ahead)
    ranges.emplace_back(seq - c.rcvNxt, seq - c.rcvNxt + uint32_t(bytes.size()));
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  const uint32_t latest = c.lastAhead - c.rcvNxt;
  std::size_t first = merged.size();
  for (std::size_t i = 0; i < merged.size(); ++i)
    if (merged[i].first <= latest && latest < merged[i].second) first = i;
  auto put = [&](std::size_t i) {
    h.sack[h.sackBlocks++] = {c.rcvNxt + merged[i].first, c.rcvNxt + merged[i].second};
  };
  if (first < merged.size()) put(first);
  for (std::size_t i = merged.size(); i-- > 0 && h.sackBlocks < TcpHeader::kMaxSackBlocks;)
    if (i != first) put(i);
}

// One TCP packet, carrying `len` bytes of the send buffer from `offset` on: copied in, or for a
// segmenting device left where they are (OutputPacket::payload).
void emit(Stack::TcpConn& c, uint8_t flags, uint32_t seq, std::vector<OutputPacket>& out,
          bool synOptions, std::size_t offset = 0, std::size_t len = 0) {
  TcpHeader h;
  h.srcPort = c.localPort;
  h.dstPort = c.remotePort;
  h.seq = seq;
  h.flags = flags;
  if (flags & tcp_flags::kAck) {
    h.ack = c.rcvNxt;
    c.unackedSegments = 0;
  }
  uint32_t w = c.window();
  if (synOptions) {
    h.mss = uint16_t(c.ourMss);
    if (c.rcvShift) h.windowScale = c.rcvShift;
    h.sackPermitted = c.sackOk;
    h.window = uint16_t(std::min<uint32_t>(w, 65535));
  } else {
    h.window = uint16_t(w >> c.rcvShift);
    // Segments without data tell what is held ahead; a data segment stays within the MSS.
    if (len == 0 && (flags & tcp_flags::kAck) && !(flags & tcp_flags::kRst)) sackBlocks(c, h);
  }
  c.lastAdvertised = w;
  if (len > 0) {
    VEX_NETSTACK_CHECK(offset + len <= c.sendBuf.size(), "sending beyond the bytes written");
    c.sendShadow.sending(offset, c.sendBuf.view(offset, len));
  }
  if (c.offload && len > 0) {
    auto& p = out.emplace_back(buildTcpHeaders(c.local, c.remote, h, len));
    p.payload = c.sendBuf.view(offset, len);
  } else {
    out.emplace_back(buildTcp(
        c.local, c.remote, h, len,
        [&](std::span<uint8_t> to) { c.sendBuf.copyOut(offset, len, to.data()); }, c.offload));
  }
  auto& p = out.back();
  p.partialChecksum = c.offload;
  if (len > c.mss) p.segmentSize = uint16_t(c.mss);
}

void segment(Stack::TcpConn& c, uint8_t flags, uint32_t seq, std::vector<OutputPacket>& out,
             bool synOptions = false) {
  emit(c, flags, seq, out, synOptions);
}

// Sends `len` bytes of the send buffer from `offset` on: one segment, or several in one packet
// for a segmenting device.
void sendData(Stack::TcpConn& c, std::size_t offset, std::size_t len,
              std::vector<OutputPacket>& out) {
  uint8_t flags = tcp_flags::kAck | (offset + len == c.sendBuf.size() ? tcp_flags::kPsh : 0);
  emit(c, flags, c.sndUna + uint32_t(offset), out, false, offset, len);
}

void arm(Stack::TcpConn& c, Clock::time_point now) {
  c.rtoArmed = true;
  c.armedAt = now;
  c.rtoDeadline = now + c.rto;
}

// Where the holes taken for lost end once recovery runs: every byte not reported held below the
// highest one reported (the peer got what was sent after it), and at least the first byte
// unacknowledged.
uint32_t lostEnd(const Stack::TcpConn& c) {
  auto top = c.sacked.highest();
  uint32_t least = c.sndUna + std::min<uint32_t>(c.mss, uint32_t(c.sendBuf.size()));
  return top && seqLt(least, *top) ? *top : least;
}

// Bytes sent and not yet acknowledged below `seq` that the peer did not report holding.
std::size_t missingBelow(const Stack::TcpConn& c, uint32_t seq) {
  if (!seqLt(c.sndUna, seq)) return 0;
  return std::size_t(seq - c.sndUna) - c.sacked.heldBelow(c.sndUna, seq);
}

// The bytes taken to be in the network during recovery: sent, neither acknowledged, reported
// held nor taken for lost, plus those sent again.
std::size_t pipe(const Stack::TcpConn& c) {
  const std::size_t missing = missingBelow(c, c.sndMax);
  const std::size_t lost = missingBelow(c, lostEnd(c));
  return missing - std::min(missing, lost) + missingBelow(c, c.highRxt);
}

// Loss recovery's sending, as long as the congestion window has room above the pipe: the holes
// taken for lost, each once (until found lost again); then new data.
void recover(Stack::TcpConn& c, Clock::time_point now, std::vector<OutputPacket>& out) {
  const std::size_t most = c.offload ? offloadPayload(c) : c.mss;
  const uint32_t dataEnd = c.sndUna + uint32_t(c.sendBuf.size());
  for (;;) {
    const std::size_t inPipe = pipe(c);
    if (inPipe + c.mss > c.cwnd) return;
    const std::size_t room = c.cwnd - inPipe;
    const uint32_t from = seqLt(c.highRxt, c.sndUna) ? c.sndUna : c.highRxt;
    const uint32_t lost = lostEnd(c);
    auto hole = c.sacked.nextHole(from, seqLt(lost, dataEnd) ? lost : dataEnd);
    if (!hole) {
      // New data, as the peer's window allows.
      const std::size_t off = c.unsentOffset();
      const std::size_t wnd = c.sndWnd > c.flight() ? c.sndWnd - c.flight() : 0;
      if (!c.finSent && c.sndNxt == c.sndMax && off < c.sendBuf.size() && wnd > 0) {
        std::size_t len = std::min({most, room, wnd, c.sendBuf.size() - off});
        sendData(c, off, len, out);
        c.sndNxt += uint32_t(len);
        c.sndMax = c.sndNxt;
        if (!c.rtoArmed) arm(c, now);
        continue;
      }
      return;
    }
    std::size_t len = std::min<std::size_t>({most, room, std::size_t(hole->second - hole->first)});
    sendData(c, hole->first - c.sndUna, len, out);
    c.highRxt = hole->first + uint32_t(len);
    c.rxtMark = c.sndMax;
    c.timed.reset();  // Karn: no samples from retransmissions
    if (!c.rtoArmed) arm(c, now);
  }
}

// Sends what the windows allow, then the FIN once every byte is out.
void pump(Stack::TcpConn& c, Clock::time_point now, std::vector<OutputPacket>& out) {
  if (c.state != Stack::TcpConn::State::kEstablished) return;
  if (c.inRecovery) recover(c, now, out);
  if (c.finSent) return;
  const std::size_t limit = c.inRecovery ? 0 : std::min<std::size_t>(c.sndWnd, c.cwnd);
  const std::size_t most = c.offload ? offloadPayload(c) : c.mss;
  std::size_t off = c.unsentOffset();
  while (off < c.sendBuf.size() && off < limit) {
    std::size_t len = std::min({most, c.sendBuf.size() - off, limit - off});
    if (!c.timed) c.timed = std::pair{c.sndUna + uint32_t(off + len), now};
    sendData(c, off, len, out);
    off += len;
    c.sndNxt = c.sndUna + uint32_t(off);
    if (seqLt(c.sndMax, c.sndNxt)) c.sndMax = c.sndNxt;
    if (!c.rtoArmed) arm(c, now);
  }
  if (c.finQueued && off == c.sendBuf.size()) {
    segment(c, tcp_flags::kFin | tcp_flags::kAck, c.sndNxt, out);
    c.finSeq = c.sndNxt;
    c.sndNxt += 1;
    c.sndMax = c.sndNxt;
    c.finSent = true;
    if (!c.rtoArmed) arm(c, now);
  }
  // A closed window with data waiting: the retransmission timer doubles as the probe timer.
  if (off < c.sendBuf.size() && c.flight() == 0 && !c.rtoArmed) arm(c, now);
}

// Takes a segment's payload (and FIN) in: what lies at rcvNxt goes to the receive buffer together
// with every kept segment it joins up with, what lies ahead within the window is kept, what was
// received before is dropped. True when rcvNxt moved.
bool receive(Stack::TcpConn& c, uint32_t seq, std::span<const uint8_t> data, bool fin) {
  const uint32_t windowEnd = c.rcvNxt + c.window();
  if (seqLt(seq, c.rcvNxt)) {
    uint32_t old = c.rcvNxt - seq;
    if (old > data.size()) return false;  // a retransmission of what we have
    data = data.subspan(old);
    seq = c.rcvNxt;
  }
  if (seq != c.rcvNxt) {
    if (!seqLt(seq, windowEnd)) return false;
    std::size_t len = std::min<std::size_t>(data.size(), windowEnd - seq);
    if (len > 0 && c.aheadBytes + len <= c.capacity) {
      c.lastAhead = seq;
      auto& kept = c.ahead[seq];
      if (kept.size() < len) {
        c.aheadBytes += len - kept.size();
        kept.assign(data.begin(), data.begin() + std::ptrdiff_t(len));
      }
    }
    if (fin && len == data.size()) c.aheadFin = seq + uint32_t(len);
    return false;
  }
  const uint32_t before = c.rcvNxt;
  auto append = [&c](std::span<const uint8_t> bytes) {
    std::size_t take = std::min<std::size_t>(bytes.size(), c.window());
    c.recvBuf.append(bytes.data(), take);
    c.rcvNxt += uint32_t(take);
    return take == bytes.size();
  };
  if (append(data) && fin) c.aheadFin = c.rcvNxt;
  for (bool joined = true; joined;) {
    joined = false;
    for (auto it = c.ahead.begin(); it != c.ahead.end();) {
      if (seqLt(c.rcvNxt, it->first)) {
        ++it;
        continue;
      }
      uint32_t skip = c.rcvNxt - it->first;
      if (skip < it->second.size()) {
        append(std::span<const uint8_t>(it->second).subspan(skip));
        joined = true;
      }
      c.aheadBytes -= it->second.size();
      it = c.ahead.erase(it);
    }
  }
  if (c.aheadFin && *c.aheadFin == c.rcvNxt) {
    c.rcvNxt += 1;
    c.finReceived = true;
    c.ahead.clear();
    c.aheadBytes = 0;
    c.aheadFin.reset();
  }
  return c.rcvNxt != before;
}

void fail(Stack::TcpConn& c, std::string why) {
  if (c.failed) return;
  c.failed = true;
  c.error = std::move(why);
  c.state = Stack::TcpConn::State::kClosed;
  c.rtoArmed = false;
  c.wakeAll();
}

void onRto(Stack::TcpConn& c, Clock::time_point now, std::vector<OutputPacket>& out) {
  using State = Stack::TcpConn::State;
  c.rtoArmed = false;
  int limit = c.state == State::kEstablished ? kDataRetries : kSynRetries;
  if (++c.retries > limit) {
    segment(c, tcp_flags::kRst | tcp_flags::kAck, c.sndNxt, out);
    fail(c, "connection timed out");
    return;
  }
  c.rto = std::min<std::chrono::milliseconds>(c.rto * 2, kMaxRto);
  c.timed.reset();  // Karn: no samples from retransmissions
  if (c.state == State::kSynSent) {
    segment(c, tcp_flags::kSyn, c.iss, out, true);
    arm(c, now);
    return;
  }
  if (c.state == State::kSynReceived) {
    segment(c, tcp_flags::kSyn | tcp_flags::kAck, c.iss, out, true);
    arm(c, now);
    return;
  }
  if (c.flight() == 0 && !c.sendBuf.empty()) {
    // Window probe: one byte past the closed window. The byte counts as sent, so that an
    // acknowledgement of it (the peer's window had opened) is taken.
    sendData(c, 0, 1, out);
    if (seqLt(c.sndMax, c.sndUna + 1)) c.sndMax = c.sndUna + 1;
    arm(c, now);
    return;
  }
  c.ssthresh = std::max<uint32_t>(c.flight() / 2, 2 * c.mss);
  c.cwnd = c.mss;
  // What the peer reported holding is not trusted after a time-out (it may have dropped it):
  // everything from sndUna on goes again.
  c.sacked.clear();
  c.inRecovery = false;
  // Go back to the first unacknowledged byte and send again from there.
  c.sndNxt = c.sndUna;
  c.finSent = false;
  pump(c, now, out);
  if (c.flight() > 0 && !c.rtoArmed) arm(c, now);
}

// Whether the tail loss probe is due: data is out, nothing came back for twice the round trip
// (at least 10 ms) and the time-out is further off.
bool probeDue(const Stack::TcpConn& c, Clock::time_point now) {
  if (!c.sackOk || c.inRecovery || c.probed || !c.srtt || c.flight() == 0 || !c.rtoArmed ||
      c.sndNxt != c.sndMax || c.state != Stack::TcpConn::State::kEstablished)
    return false;
  const auto due = c.armedAt + std::max<std::chrono::milliseconds>(2 * *c.srtt, 10ms);
  return now >= due && due < c.rtoDeadline;
}

// The tail loss probe: a new segment when the window takes one, else the last one sent again.
void probe(Stack::TcpConn& c, Clock::time_point now, std::vector<OutputPacket>& out) {
  c.probed = true;
  const std::size_t sent = c.unsentOffset();
  if (!c.finSent && sent < c.sendBuf.size() && c.sndWnd > c.flight()) {
    std::size_t len =
        std::min<std::size_t>({c.mss, c.sendBuf.size() - sent, c.sndWnd - c.flight()});
    sendData(c, sent, len, out);
    c.sndNxt += uint32_t(len);
    c.sndMax = c.sndNxt;
    c.probeEnd = c.sndNxt;
  } else if (sent > 0) {
    std::size_t len = std::min<std::size_t>(c.mss, sent);
    sendData(c, sent - len, len, out);
    c.probeEnd = c.sndUna + uint32_t(sent);
    c.timed.reset();
  }
  arm(c, now);
}

// Takes the blocks an acknowledgement reports held; true when they add to what was known.
bool takeSack(Stack::TcpConn& c, const TcpHeader& h) {
  bool added = false;
  for (std::size_t i = 0; i < h.sackBlocks; ++i)
    added |= c.sacked.add(h.sack[i].first, h.sack[i].second, c.sndUna, c.sndMax);
  return added;
}

void onAck(Stack::TcpConn& c, const TcpHeader& h, bool hasPayload, Clock::time_point now,
           std::vector<OutputPacket>& out) {
  uint32_t newWnd = uint32_t(h.window) << c.sndShift;
  if (seqLt(c.sndUna, h.ack) && seqLe(h.ack, c.sndMax)) {
    uint32_t acked = h.ack - c.sndUna;
    if (c.finSeq && h.ack == *c.finSeq + 1) {
      c.finAcked = true;
      c.finSent = true;
      acked -= 1;
    }
    // Data sent before a time-out and kept by the peer needs no second sending.
    if (seqLt(c.sndNxt, h.ack)) c.sndNxt = h.ack;
    acked = std::min<uint32_t>(acked, uint32_t(c.sendBuf.size()));
    c.sendBuf.consume(acked);
    c.sendShadow.acknowledged(acked);
    c.sndUna = h.ack;
    c.sacked.acknowledge(c.sndUna);
    if (c.inRecovery && !seqLt(h.ack, c.recoveryPoint)) {
      c.inRecovery = false;
      c.cwnd = c.ssthresh;
    }
    if (c.timed && seqLe(c.timed->first, h.ack)) {
      auto sample = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.timed->second);
      if (!c.srtt) {
        c.srtt = sample;
        c.rttvar = sample / 2;
      } else {
        auto diff = *c.srtt > sample ? *c.srtt - sample : sample - *c.srtt;
        c.rttvar = (3 * c.rttvar + diff) / 4;
        c.srtt = (7 * *c.srtt + sample) / 8;
      }
      c.rto = std::clamp<std::chrono::milliseconds>(*c.srtt + 4 * c.rttvar, kMinRto, kMaxRto);
      c.timed.reset();
    }
    // Byte counting: an acknowledgement covering several segments (a receiver acknowledges a
    // coalesced burst once) grows the window by all of them, in slow start by the bytes, in
    // congestion avoidance by about one segment per window.
    // The window stays as it is while losses are being recovered.
    if (!c.inRecovery) {
      const uint32_t perWindow = uint32_t(uint64_t(c.mss) * acked / std::max(c.cwnd, 1u));
      c.cwnd += c.cwnd < c.ssthresh ? acked : std::max<uint32_t>(1, perWindow);
    }
    c.cwnd = std::min<uint32_t>(c.cwnd, 1u << 30);
    c.retries = 0;
    c.dupAcks = 0;
    c.probed = false;
    c.rtoArmed = false;
    if (c.flight() > 0) arm(c, now);
    if (c.sendRoom() >= c.writeWakeRoom()) c.writeWaiter.notify();
  } else if (h.ack == c.sndUna && c.flight() == 0 && !c.sendBuf.empty()) {
    // An answer to a probe of the closed window: the peer is there, only its reader is slow, so
    // the probing goes on (backing off) for as long as the answers come.
    c.retries = 0;
  } else if (c.sackOk) {
    // With selective acknowledgements a duplicate is one that reports more data held.
    if (h.ack == c.sndUna && c.flight() > 0 && takeSack(c, h)) ++c.dupAcks;
  } else if (h.ack == c.sndUna && !hasPayload && c.flight() > 0 && newWnd == c.sndWnd &&
             !(h.flags & tcp_flags::kFin)) {
    if (++c.dupAcks == 3 && !c.sendBuf.empty()) {
      c.ssthresh = std::max<uint32_t>(c.flight() / 2, 2 * c.mss);
      c.cwnd = c.ssthresh + 3 * c.mss;
      sendData(c, 0, std::min<std::size_t>(c.mss, c.sendBuf.size()), out);
      c.timed.reset();
    }
  }
  c.sndWnd = newWnd;
  if (!c.sackOk) return;
  takeSack(c, h);
  const auto top = c.sacked.highest();
  const uint32_t dataEnd = c.sndUna + uint32_t(c.sendBuf.size());
  if (c.inRecovery && top && seqLt(c.rxtMark, *top) &&
      c.sacked.nextHole(c.sndUna, seqLt(c.highRxt, dataEnd) ? c.highRxt : dataEnd)) {
    // Data sent after the last retransmission arrived while a hole sent again before it is
    // still missing: that retransmission was lost too, a second sign of congestion. The holes
    // go again.
    c.highRxt = c.sndUna;
    c.rxtMark = c.sndMax;
    c.ssthresh = std::max<uint32_t>(c.cwnd / 2, 2 * c.mss);
    c.cwnd = c.ssthresh;
  }
  // Losses are recovered once three duplicates came, enough is held beyond the first byte
  // unacknowledged (more than two segments' worth, or three ranges), or the peer holds a tail
  // probe's segment with a hole before it; not while a time-out's resending is still behind what
  // was sent.
  const bool probeHeld = c.probed && top && !seqLt(*top, c.probeEnd);
  if (c.inRecovery || c.sacked.empty() || c.sndNxt != c.sndMax || c.sendBuf.empty() ||
      !(c.dupAcks >= int(kDupThresh) || probeHeld ||
        c.sacked.lostBefore((kDupThresh - 1) * c.mss, kDupThresh)))
    return;
  c.inRecovery = true;
  c.recoveryPoint = c.sndMax;
  c.highRxt = c.sndUna;
  c.rxtMark = c.sndMax;
  c.ssthresh = std::max<uint32_t>(c.flight() / 2, 2 * c.mss);
  c.cwnd = c.ssthresh;
  c.timed.reset();
  // The first hole goes at once, whatever the pipe.
  if (auto hole = c.sacked.nextHole(c.sndUna, dataEnd)) {
    std::size_t len = std::min<std::size_t>(c.mss, hole->second - hole->first);
    sendData(c, hole->first - c.sndUna, len, out);
    c.highRxt = hole->first + uint32_t(len);
  }
}

}  // namespace

// The Stream of one TCP connection.
class TcpStream final : public adapter::Stream {
 public:
  TcpStream(std::shared_ptr<Stack> stack, std::shared_ptr<Stack::TcpConn> conn)
      : stack_(std::move(stack)), conn_(std::move(conn)) {}
  ~TcpStream() override { close(); }

  asio::any_io_executor executor() override { return stack_->ex_; }

  Task<std::size_t> readSome(asio::mutable_buffer buf) override {
    // The stream may go while this waits (its close wakes the wait): the coroutine keeps the
    // stack and the connection alive itself and touches the stream only while it is open.
    const auto stack = stack_;
    const auto conn = conn_;
    auto& c = *conn;
    co_await c.readWaiter.waitUntil(
        stack->mu_, [&] { return !c.recvBuf.empty() || c.finReceived || c.failed || c.orphan; });
    std::vector<OutputPacket> out;
    std::size_t n = 0;
    {
      std::unique_lock lock(stack->mu_);
      if (c.orphan) throwError(boost::system::errc::operation_canceled, "stream closed");
      if (c.recvBuf.empty()) {
        if (c.failed && !c.finReceived)
          throwError(boost::system::errc::connection_reset, c.error.c_str());
        co_return 0;
      }
      n = std::min(buf.size(), c.recvBuf.size());
      c.recvBuf.copyOut(0, n, static_cast<uint8_t*>(buf.data()));
      c.recvBuf.consume(n);
      c.delivered += uint32_t(n);
      c.checkReceived();
      // The window the peer last saw grew by a segment (or half the buffer, when that is less):
      // the peer is told, or a peer that saw it closed would wait for its next probe.
      if (c.state == Stack::TcpConn::State::kEstablished && !c.finReceived &&
          c.window() >= c.lastAdvertised + c.windowUpdateStep())
        segment(c, tcp_flags::kAck, c.sndNxt, out);
      stack->flush(lock, out);
    }
    co_return n;
  }

  Task<void> writeAll(asio::const_buffer buf) override {
    // The stream may go while this waits (its close wakes the wait): the coroutine keeps the
    // stack and the connection alive itself and touches the stream only while it is open.
    const auto stack = stack_;
    const auto conn = conn_;
    auto& c = *conn;
    auto* p = static_cast<const uint8_t*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      co_await c.writeWaiter.waitUntil(stack->mu_, [&] {
        return c.failed || c.orphan || c.finQueued ||
               c.sendRoom() >= std::min(left, c.writeWakeRoom());
      });
      std::vector<OutputPacket> out;
      {
        std::unique_lock lock(stack->mu_);
        checkWritable(c);
        std::size_t n = std::min(left, c.sendRoom());
        c.sendBuf.append(p, n);
        c.sendShadow.written(p, n);
        c.sendShadow.holds(c.sendBuf.size());
        p += n;
        left -= n;
        pump(c, stack->clock_.now(), out);
        stack->flush(lock, out);
      }
    }
  }

  bool offersWriteBuffer() const override { return true; }

  Task<asio::mutable_buffer> prepareWrite(std::size_t max) override {
    // The stream may go while this waits (its close wakes the wait): the coroutine keeps the
    // stack and the connection alive itself and touches the stream only while it is open.
    const auto stack = stack_;
    const auto conn = conn_;
    auto& c = *conn;
    co_await c.writeWaiter.waitUntil(stack->mu_, [&] {
      return c.failed || c.orphan || c.finQueued ||
             c.sendRoom() >= std::min(std::max<std::size_t>(max, 1), c.writeWakeRoom());
    });
    std::lock_guard lock(stack->mu_);
    checkWritable(c);
    auto room = c.sendBuf.prepare(std::min(max, c.sendRoom()));
    prepared_ = room;
    co_return asio::buffer(room.data(), room.size());
  }

  Task<void> commitWrite(std::size_t n) override {
    auto& c = *conn_;
    std::unique_lock lock(stack_->mu_);
    c.sendShadow.written(prepared_.data(), std::min(n, prepared_.size()));
    prepared_ = {};
    c.sendBuf.commit(n);
    c.sendShadow.holds(c.sendBuf.size());
    if (n == 0) co_return;
    checkWritable(c);
    std::vector<OutputPacket> out;
    pump(c, stack_->clock_.now(), out);
    stack_->flush(lock, out);
  }

  Task<void> shutdownWrite() override {
    std::vector<OutputPacket> out;
    {
      std::unique_lock lock(stack_->mu_);
      if (conn_->failed || conn_->finQueued) co_return;
      conn_->finQueued = true;
      pump(*conn_, stack_->clock_.now(), out);
      stack_->flush(lock, out);
    }
  }

  void close() noexcept override {
    std::vector<OutputPacket> out;
    {
      std::unique_lock lock(stack_->mu_);
      auto& c = *conn_;
      if (closed_) return;
      closed_ = true;
      if (c.state == Stack::TcpConn::State::kEstablished && !c.finAcked && !stack_->closed_) {
        c.finQueued = true;
        pump(c, stack_->clock_.now(), out);
        c.orphan = true;
        c.orphanSince = stack_->clock_.now();
        c.wakeAll();
      } else {
        fail(c, "connection closed");
        auto it = stack_->tcp_.find(c.key);
        if (it != stack_->tcp_.end() && it->second == conn_) stack_->tcp_.erase(it);
      }
      stack_->flush(lock, out);
    }
  }

 private:
  // Throws what a write meets on a connection that takes no more bytes. Called with the lock.
  static void checkWritable(const Stack::TcpConn& c) {
    if (c.orphan) throwError(boost::system::errc::operation_canceled, "stream closed");
    if (c.failed) throwError(boost::system::errc::connection_reset, c.error.c_str());
    if (c.finQueued) throwError(boost::system::errc::broken_pipe, "write after shutdown");
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Stack::TcpConn> conn_;
  std::span<uint8_t> prepared_;  // the room prepareWrite() handed out, until commitWrite()
  bool closed_ = false;
};

// The PacketConn of one UDP flow or local port.
class UdpConn final : public adapter::PacketConn {
 public:
  UdpConn(std::shared_ptr<Stack> stack, std::shared_ptr<Stack::UdpFlow> flow, bool accepted)
      : stack_(std::move(stack)), flow_(std::move(flow)), accepted_(accepted) {}
  ~UdpConn() override { close(); }

  asio::any_io_executor executor() override { return stack_->ex_; }

  Task<std::size_t> readFrom(asio::mutable_buffer buf, Socksaddr& from) override {
    // The flow may go while this waits (its close wakes the wait): the coroutine keeps the
    // stack and the flow alive itself.
    const auto stack = stack_;
    const auto flow = flow_;
    auto& f = *flow;
    co_await f.waiter.waitUntil(stack->mu_, [&] { return f.closed || !f.queue.empty(); });
    std::lock_guard lock(stack->mu_);
    if (f.queue.empty()) throwError(boost::system::errc::operation_canceled, "flow closed");
    auto [data, addr] = std::move(f.queue.front());
    f.queue.pop_front();
    std::size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    from = addr;
    co_return n;
  }

  Task<void> writeTo(asio::const_buffer buf, const Socksaddr& to) override {
    crypto::Bytes packet;
    {
      std::unique_lock lock(stack_->mu_);
      auto& f = *flow_;
      if (f.closed) throwError(boost::system::errc::operation_canceled, "flow closed");
      std::span<const uint8_t> data(static_cast<const uint8_t*>(buf.data()), buf.size());
      std::size_t room = stack_->config_.mtu - ipHeaderSize(f.local) - 8;
      if (data.size() > room) throwError(boost::system::errc::message_size, "datagram too large");
      if (accepted_) {
        // A reply from `to` (when it is an address of the client's family) to the client.
        asio::ip::address from = f.local;
        uint16_t port = f.localPort;
        if (!to.isDomain() && to.addr.is_v4() == f.client.is_v4()) {
          from = to.addr;
          port = to.port;
        }
        packet = buildUdp(from, port, f.client, f.clientPort, data);
      } else {
        if (to.isDomain()) throwError(boost::system::errc::invalid_argument, "not an address");
        asio::ip::address dst = to.addr;
        if (dst.is_v4() != f.local.is_v4())
          throwError(boost::system::errc::address_family_not_supported, "address family");
        packet = buildUdp(f.local, f.localPort, dst, to.port, data);
      }
      std::vector<OutputPacket> out;
      out.push_back(std::move(packet));
      stack_->flush(lock, out);
    }
    co_return;
  }

  void close() noexcept override {
    std::lock_guard lock(stack_->mu_);
    flow_->closed = true;
    flow_->waiter.notify();
    auto it = stack_->udp_.find(flow_->key);
    if (it != stack_->udp_.end() && it->second == flow_) stack_->udp_.erase(it);
  }

 private:
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Stack::UdpFlow> flow_;
  bool accepted_;
};

std::shared_ptr<Stack> Stack::create(asio::any_io_executor ex, const adapter::Clock& clock,
                                     StackConfig config, StackHandlers handlers) {
  std::shared_ptr<Stack> s(new Stack(ex, clock, std::move(config), std::move(handlers)));
  std::lock_guard lock(s->mu_);
  s->armTimer();
  return s;
}

Stack::Stack(asio::any_io_executor ex, const adapter::Clock& clock, StackConfig config,
             StackHandlers handlers)
    : ex_(ex), clock_(clock), config_(std::move(config)), handlers_(std::move(handlers)) {
  nextPort_ = uint16_t(40000 + randomIss() % 20000);
}

Stack::~Stack() { close(); }

void Stack::armTimer() {
  std::weak_ptr<Stack> weak = weak_from_this();
  timer_ = clock_.startTimer(ex_, kTick, [weak] {
    if (auto s = weak.lock()) s->onTimer();
  });
}

void Stack::onTimer() {
  std::vector<OutputPacket> out;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    auto now = clock_.now();
    for (auto it = tcp_.begin(); it != tcp_.end();) {
      auto& c = *it->second;
      // An idle connection keeps no buffer memory.
      c.sendBuf.trim();
      c.recvBuf.trim();
      if (c.rtoArmed && now >= c.rtoDeadline) {
        onRto(c, now, out);
      } else if (probeDue(c, now)) {
        probe(c, now, out);
      }
      if (c.unackedSegments > 0 && c.state == TcpConn::State::kEstablished)
        segment(c, tcp_flags::kAck, c.sndNxt, out);
      if (c.state == TcpConn::State::kSynSent && c.connectDeadline && now >= *c.connectDeadline)
        fail(c, "connection timed out");
      if (c.orphan && !c.failed && now - c.orphanSince >= kOrphanLinger) {
        segment(c, tcp_flags::kRst | tcp_flags::kAck, c.sndNxt, out);
        fail(c, "connection closed");
      }
      // A connection the stack accepted but nobody took, or one that failed, leaves the table.
      if (c.failed && (!c.announced || c.orphan)) {
        it = tcp_.erase(it);
      } else {
        ++it;
      }
    }
    armTimer();
    flush(lock, out);
  }
}

void Stack::flush(std::unique_lock<std::mutex>& lock, std::vector<OutputPacket>& out) {
  if (out.empty()) return;
  if (config_.segmentOffload) {
    // The payloads lie in the connections' buffers: out before the lock goes (which also keeps
    // the packets in order).
    if (handlers_.outputBatch) handlers_.outputBatch(out);
    out.clear();
    return;
  }
  // Packets leave in the order they were made: the output lock is taken before the stack's is
  // given up, so a burst made later (on another thread) cannot overtake this one, while the
  // stack goes on working during the send.
  std::lock_guard sending(outputMu_);
  lock.unlock();
  if (handlers_.outputBatch) {
    handlers_.outputBatch(out);
  } else if (handlers_.output) {
    for (auto& p : out) handlers_.output(std::move(p.data));
  }
  out.clear();
}

void Stack::close() {
  std::vector<OutputPacket> out;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->cancel();
    for (auto& [k, c] : tcp_) {
      if (c->state == TcpConn::State::kEstablished)
        segment(*c, tcp_flags::kRst | tcp_flags::kAck, c->sndNxt, out);
      fail(*c, "stack closed");
    }
    tcp_.clear();
    for (auto& [k, f] : udp_) {
      f->closed = true;
      f->waiter.notify();
    }
    udp_.clear();
    flush(lock, out);
  }
}

std::size_t Stack::tcpConnections() const {
  std::lock_guard lock(mu_);
  return tcp_.size();
}

void Stack::input(std::span<const uint8_t> packet) {
  const std::span<const uint8_t> one[] = {packet};
  input(std::span<const std::span<const uint8_t>>(one));
}

void Stack::input(std::span<const std::span<const uint8_t>> packets) {
  std::vector<OutputPacket> out;
  std::vector<std::shared_ptr<TcpConn>> acceptedTcp, touched;
  std::vector<std::shared_ptr<UdpFlow>> acceptedUdp;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    for (auto packet : packets) {
      auto p = parsePacket(packet);
      if (!p) continue;
      if (p->protocol == kProtoTcp)
        inputTcp(*p, out, acceptedTcp, touched);
      else
        inputUdp(*p, acceptedUdp);
    }
    // What the burst's acknowledgements allow goes out now, in as few packets as the windows
    // permit, and in-order data is acknowledged once (for every second segment received).
    const auto now = clock_.now();
    for (auto& c : touched) {
      c->touched = false;
      if (c->state != TcpConn::State::kEstablished) continue;
      pump(*c, now, out);
      if (c->unackedSegments >= 2) segment(*c, tcp_flags::kAck, c->sndNxt, out);
    }
    flush(lock, out);
  }
  auto self = shared_from_this();
  for (auto& c : acceptedTcp) {
    if (handlers_.onTcp)
      handlers_.onTcp(std::make_unique<TcpStream>(self, c),
                      Socksaddr::fromEndpoint(asio::ip::tcp::endpoint(c->remote, c->remotePort)),
                      Socksaddr::fromEndpoint(asio::ip::tcp::endpoint(c->local, c->localPort)));
  }
  for (auto& f : acceptedUdp) {
    auto dst = f->queue.empty() ? Socksaddr() : f->queue.front().second;
    if (handlers_.onUdp)
      handlers_.onUdp(std::make_unique<UdpConn>(self, f, true),
                      Socksaddr::fromEndpoint(asio::ip::udp::endpoint(f->client, f->clientPort)),
                      dst);
  }
}

void Stack::inputTcp(const ParsedPacket& p, std::vector<OutputPacket>& out,
                     std::vector<std::shared_ptr<TcpConn>>& accepted,
                     std::vector<std::shared_ptr<TcpConn>>& touched) {
  using State = TcpConn::State;
  const auto& h = p.tcp;
  const auto now = clock_.now();
  Key key{p.dst, h.dstPort, p.src, h.srcPort};
  auto it = tcp_.find(key);
  if (it == tcp_.end()) {
    if (h.flags & tcp_flags::kRst) return;
    if (config_.accepting && (h.flags & tcp_flags::kSyn) && !(h.flags & tcp_flags::kAck)) {
      auto c = std::make_shared<TcpConn>();
      c->key = key;
      c->local = p.dst;
      c->localPort = h.dstPort;
      c->remote = p.src;
      c->remotePort = h.srcPort;
      c->state = State::kSynReceived;
      c->iss = config_.initialSequence ? config_.initialSequence() : randomIss();
      c->sndUna = c->iss;
      c->sndNxt = c->iss + 1;
      c->sndMax = c->sndNxt;
      c->rcvNxt = h.seq + 1;
      c->irs = h.seq;
      c->capacity = config_.tcpBufferSize;
      c->offload = config_.segmentOffload;
      c->ourMss = config_.mtu - uint32_t(ipHeaderSize(p.dst)) - 20;
      c->mss = std::min<uint32_t>(h.mss.value_or(536), c->ourMss);
      if (h.windowScale) {
        c->sndShift = *h.windowScale;
        c->rcvShift = kOurWindowScale;
      }
      c->sndWnd = h.window;
      c->sackOk = h.sackPermitted;
      c->cwnd = 10 * c->mss;
      segment(*c, tcp_flags::kSyn | tcp_flags::kAck, c->iss, out, true);
      arm(*c, now);
      tcp_[key] = c;
      return;
    }
    // Nothing here: answer with a reset.
    TcpHeader r;
    r.srcPort = h.dstPort;
    r.dstPort = h.srcPort;
    if (h.flags & tcp_flags::kAck) {
      r.seq = h.ack;
      r.flags = tcp_flags::kRst;
    } else {
      r.ack = h.seq + uint32_t(p.payload.size()) + ((h.flags & tcp_flags::kSyn) ? 1 : 0);
      r.flags = tcp_flags::kRst | tcp_flags::kAck;
    }
    out.push_back(buildTcp(p.dst, p.src, r, {}));
    return;
  }
  auto conn = it->second;
  auto& c = *conn;
  if (h.flags & tcp_flags::kRst) {
    if (c.state == State::kSynSent) {
      if ((h.flags & tcp_flags::kAck) && h.ack == c.iss + 1) fail(c, "connection refused");
    } else if (seqLe(c.rcvNxt, h.seq) && seqLt(h.seq, c.rcvNxt + std::max(c.window(), 1u))) {
      fail(c, "connection reset by peer");
    } else {
      return;
    }
    tcp_.erase(it);
    return;
  }
  if (c.state == State::kSynSent) {
    if ((h.flags & tcp_flags::kSyn) && (h.flags & tcp_flags::kAck) && h.ack == c.iss + 1) {
      c.rcvNxt = h.seq + 1;
      c.irs = h.seq;
      c.sndUna = h.ack;
      c.mss = std::min<uint32_t>(h.mss.value_or(536), c.ourMss);
      if (h.windowScale) {
        c.sndShift = *h.windowScale;
      } else {
        c.rcvShift = 0;
      }
      c.sndWnd = h.window;
      c.sackOk = h.sackPermitted;
      c.cwnd = 10 * c.mss;
      c.state = State::kEstablished;
      c.rtoArmed = false;
      c.retries = 0;
      c.rto = kInitialRto;
      segment(c, tcp_flags::kAck, c.sndNxt, out);
      c.connectWaiter.notify();
    }
    return;
  }
  if (c.state == State::kSynReceived) {
    if (h.flags & tcp_flags::kSyn) {  // our SYN-ACK was lost
      segment(c, tcp_flags::kSyn | tcp_flags::kAck, c.iss, out, true);
      return;
    }
    if (!(h.flags & tcp_flags::kAck) || h.ack != c.iss + 1) return;
    c.state = State::kEstablished;
    c.sndUna = h.ack;
    c.sndWnd = uint32_t(h.window) << c.sndShift;
    c.rtoArmed = false;
    c.retries = 0;
    c.rto = kInitialRto;
    c.announced = true;
    accepted.push_back(conn);
  }
  if (c.state != State::kEstablished) return;
  if (h.flags & tcp_flags::kAck) onAck(c, h, !p.payload.empty(), now, out);
  bool ack = false;
  if (!p.payload.empty() || (h.flags & tcp_flags::kFin)) {
    const uint32_t before = c.rcvNxt;
    const bool moved =
        !c.finReceived && receive(c, h.seq, p.payload, (h.flags & tcp_flags::kFin) != 0);
    c.checkReceived();
    if (moved) c.readWaiter.notify();
    // Plain in-order segments are acknowledged at the end of the burst, for every second one
    // (as RFC 1122 allows); anything else (out of order, a filled gap, a duplicate, FIN, PSH)
    // at once, so the peer's loss recovery and the end of its writes never wait for the tick.
    const bool plain = moved && h.seq == before && c.rcvNxt - before == p.payload.size() &&
                       c.ahead.empty() && !c.finReceived && !(h.flags & tcp_flags::kPsh);
    if (plain) {
      ++c.unackedSegments;
    } else {
      ack = true;
    }
  } else if (h.seq != c.rcvNxt &&
             (c.window() == 0 || !seqLe(c.rcvNxt, h.seq) || !seqLt(h.seq, c.rcvNxt + c.window()))) {
    // An empty segment outside the window, such as a probe of a closed window (one byte below
    // what we acknowledged): answered with where we are and the window as it is now, which
    // reopens it when an update was lost.
    ack = true;
  }
  if (ack) segment(c, tcp_flags::kAck, c.sndNxt, out);
  if (!c.touched) {
    c.touched = true;
    touched.push_back(conn);
  }
  if (c.finAcked && (c.finReceived || c.orphan)) {
    c.state = State::kClosed;
    c.rtoArmed = false;
    c.wakeAll();
    tcp_.erase(key);
  }
}

void Stack::inputUdp(const ParsedPacket& p, std::vector<std::shared_ptr<UdpFlow>>& accepted) {
  auto dst = Socksaddr::fromEndpoint(asio::ip::udp::endpoint(p.dst, p.dstPort));
  auto src = Socksaddr::fromEndpoint(asio::ip::udp::endpoint(p.src, p.srcPort));
  crypto::Bytes data(p.payload.begin(), p.payload.end());
  if (!config_.accepting) {
    auto it = udp_.find(Key{p.dst, p.dstPort, anyOf(p.dst.is_v6()), 0});
    if (it == udp_.end()) return;
    auto& f = *it->second;
    if (f.queue.size() >= kUdpQueueLimit) return;
    f.queue.emplace_back(std::move(data), src);
    f.waiter.notify();
    return;
  }
  Key key = config_.udpPerSource ? Key{anyOf(p.dst.is_v6()), 0, p.src, p.srcPort}
                                 : Key{p.dst, p.dstPort, p.src, p.srcPort};
  auto it = udp_.find(key);
  if (it != udp_.end()) {
    auto& f = *it->second;
    if (f.queue.size() >= kUdpQueueLimit) return;
    f.queue.emplace_back(std::move(data), dst);
    f.waiter.notify();
    return;
  }
  auto f = std::make_shared<UdpFlow>();
  f->key = key;
  f->local = p.dst;
  f->localPort = p.dstPort;
  f->client = p.src;
  f->clientPort = p.srcPort;
  f->queue.emplace_back(std::move(data), dst);
  udp_[key] = f;
  accepted.push_back(f);
}

asio::ip::address Stack::localFor(bool v6) const {
  for (const auto& a : config_.localAddresses)
    if (a.is_v6() == v6) return a;
  throwError(boost::system::errc::address_family_not_supported,
             v6 ? "the tunnel has no IPv6 address" : "the tunnel has no IPv4 address");
}

uint16_t Stack::freePort(bool tcp) {
  for (int tries = 0; tries < 65536; ++tries) {
    uint16_t port = nextPort_++;
    if (nextPort_ < 1024) nextPort_ = 40000;
    if (port < 1024) continue;
    bool used = false;
    if (tcp) {
      for (const auto& [k, c] : tcp_) used |= std::get<1>(k) == port;
    } else {
      for (const auto& [k, f] : udp_) used |= std::get<1>(k) == port;
    }
    if (!used) return port;
  }
  throwError(boost::system::errc::address_in_use, "no free port");
}

Task<adapter::StreamPtr> Stack::dialTcp(asio::ip::tcp::endpoint to,
                                        std::chrono::milliseconds timeout) {
  auto conn = std::make_shared<TcpConn>();
  std::vector<OutputPacket> out;
  {
    std::unique_lock lock(mu_);
    if (closed_) throwError(boost::system::errc::operation_canceled, "stack closed");
    auto& c = *conn;
    c.local = localFor(to.address().is_v6());
    c.localPort = freePort(true);
    c.remote = to.address();
    c.remotePort = to.port();
    c.key = Key{c.local, c.localPort, c.remote, c.remotePort};
    c.state = TcpConn::State::kSynSent;
    c.iss = config_.initialSequence ? config_.initialSequence() : randomIss();
    c.sndUna = c.iss;
    c.sndNxt = c.iss + 1;
    c.sndMax = c.sndNxt;
    c.capacity = config_.tcpBufferSize;
    c.offload = config_.segmentOffload;
    c.ourMss = config_.mtu - uint32_t(ipHeaderSize(c.local)) - 20;
    c.rcvShift = kOurWindowScale;
    c.sackOk = true;  // offered; kept when the answer offers it too
    segment(c, tcp_flags::kSyn, c.iss, out, true);
    arm(c, clock_.now());
    if (timeout.count() > 0) c.connectDeadline = clock_.now() + timeout;
    tcp_[c.key] = conn;
    flush(lock, out);
  }
  auto self = shared_from_this();
  auto stream = std::make_unique<TcpStream>(self, conn);  // closes the attempt if we throw
  auto& c = *conn;
  co_await c.connectWaiter.waitUntil(
      mu_, [&] { return c.failed || c.state == TcpConn::State::kEstablished; });
  {
    std::lock_guard lock(mu_);
    if (c.failed) {
      auto code = c.error == "connection refused" ? boost::system::errc::connection_refused
                                                  : boost::system::errc::timed_out;
      throwError(code, c.error.c_str());
    }
    c.announced = true;
  }
  co_return stream;
}

adapter::PacketConnPtr Stack::openUdp(bool v6) {
  std::lock_guard lock(mu_);
  if (closed_) throwError(boost::system::errc::operation_canceled, "stack closed");
  auto f = std::make_shared<UdpFlow>();
  f->local = localFor(v6);
  f->localPort = freePort(false);
  f->key = Key{f->local, f->localPort, anyOf(v6), 0};
  udp_[f->key] = f;
  return std::make_unique<UdpConn>(shared_from_this(), f, false);
}

}  // namespace engine::netstack
