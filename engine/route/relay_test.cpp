// The relay between real loopback sockets: short exchanges, bulk transfers that move to splice(2),
// streams that are not plain sockets, byte counts and half closes; and a connection whose frame
// outlives the router that relayed it.
#include "engine/route/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing/peers.h"
#include "engine/adapter/limits.h"
#include "engine/wire/stream_reader.h"
#include "engine/route/connection_tracker.h"
#include "engine/route/first_read_stream.h"
#include "engine/route/router.h"
#include "engine/testing/one_stream_outbound.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/testing/random_payload.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using engine::testing::socketPair;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 131) % 251);
  return s;
}

// Reads until the peer ends, at most `piece` bytes a read.
std::string readAll(tcp::socket& s, std::size_t piece = 65536) {
  std::string out;
  std::vector<char> buf(piece);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf.data(), n);
  }
  return out;
}

// The relay between two plain sockets, spawned on `io`; the future ends with it.
std::future<void> startRelay(asio::io_context& io, tcp::socket clientSide, tcp::socket remoteSide,
                             BufferPool& pool, const RelayCallbacks& cb) {
  return asio::co_spawn(
      io,
      [&pool, &cb, c = std::move(clientSide),
       r = std::move(remoteSide)]() mutable -> adapter::Task<void> {
        transport::TcpStream a(std::move(c));
        transport::TcpStream b(std::move(r));
        co_await relay(a, b, pool, cb);
      },
      asio::use_future);
}

struct RelayCase {
  const char* name;
  std::size_t up, down;
  std::string prefix;  // non-empty: the client side is not a plain socket (buffered path)
  std::size_t bufferSize = 128 * 1024;  // the pool's buffers
  std::size_t pipeSize = 0;             // the pool's pipes (0: the pool's default)
};

TEST(Relay, CarriesBothDirectionsCountsBytesAndPassesHalfCloses) {
  const std::vector<RelayCase> cases = {
      {"short exchange", 4, 4, ""},
      {"bulk both ways (splice)", 3 << 20, 2 << 20, ""},
      {"one byte up, bulk down", 1, 5 << 20, ""},
      {"nothing up", 0, 100 << 10, ""},
      {"bulk through a prefixed stream", 1 << 20, 1 << 20, "early bytes"},
      {"bulk with the memory-limit mode's buffers and pipes (splice)", 1 << 20, 3 << 20, "",
       adapter::Limits::memoryLimited().relayBufferSize,
       adapter::Limits::memoryLimited().relayPipeSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::io_context peerIo;
    auto [clientSide, client] = socketPair(io, peerIo);
    auto [remoteSide, server] = socketPair(io, peerIo);
    const std::string up = pattern(c.up, 'u');
    const std::string down = pattern(c.down, 'd');
    auto pool = BufferPool::create(c.bufferSize, 64, c.pipeSize);
    std::atomic<std::size_t> uploaded = 0, downloaded = 0;
    RelayCallbacks cb{[&](std::size_t n) { uploaded += n; },
                      [&](std::size_t n) { downloaded += n; }};
    auto done = asio::co_spawn(
        io,
        [&]() -> adapter::Task<void> {
          adapter::StreamPtr a = adapter::withPrefix(
              c.prefix, std::make_unique<transport::TcpStream>(std::move(clientSide)));
          transport::TcpStream b(std::move(remoteSide));
          co_await relay(*a, b, *pool, cb);
        },
        asio::use_future);
    std::thread loop([&] { io.run(); });
    // The client sends, half-closes and reads to the end; the server reads to the end, then
    // answers and closes. Each side, once it holds every byte sent to it and before the end of
    // the stream, finds them all counted already.
    std::string atClient;
    std::size_t downloadedWhenReceived = 0;
    std::thread clientThread([&] {
      asio::write(client, asio::buffer(up));
      client.shutdown(tcp::socket::shutdown_send);
      atClient.resize(down.size());
      boost::system::error_code ec;
      asio::read(client, asio::buffer(atClient), ec);
      downloadedWhenReceived = downloaded;
      atClient += readAll(client);
    });
    std::string atServer(c.prefix.size() + up.size(), '\0');
    boost::system::error_code ec;
    asio::read(server, asio::buffer(atServer), ec);
    const std::size_t uploadedWhenReceived = uploaded;
    atServer += readAll(server);
    asio::write(server, asio::buffer(down));
    server.shutdown(tcp::socket::shutdown_send);
    clientThread.join();
    done.get();
    loop.join();
    EXPECT_EQ(atServer.size(), c.prefix.size() + up.size());
    EXPECT_TRUE(atServer == c.prefix + up) << "upload arrived changed";
    EXPECT_EQ(atClient.size(), down.size());
    EXPECT_TRUE(atClient == down) << "download arrived changed";
    EXPECT_EQ(uploaded, c.prefix.size() + up.size());
    EXPECT_EQ(downloaded, down.size());
    EXPECT_EQ(uploadedWhenReceived, c.prefix.size() + up.size()) << "counted before passed on";
    EXPECT_EQ(downloadedWhenReceived, down.size()) << "counted before passed on";
    EXPECT_EQ(pool->buffersInUse(), 0u) << "every buffer went back";
    EXPECT_GE(pool->idle(), 1u);
    EXPECT_EQ(pool->pipesInUse(), 0u) << "every pipe went back";
    if (c.prefix.empty() && c.down >= (64 << 10)) {
      EXPECT_GE(pool->idlePipes(), 1u) << "a pipe emptied by a clean end is kept for reuse";
    }
  }
}

// Small writes into a remote that reads slowly behind tiny socket buffers: the relay stays on its
// buffered path (every read is short), and a send the remote's buffer takes only in part is
// finished later, in order and without repeating or dropping a byte.
TEST(Relay, ShortWritesIntoAFullRemoteArriveWhole) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [clientSide, client] = socketPair(io, peerIo);
  auto [remoteSide, server] = socketPair(io, peerIo);
  remoteSide.set_option(asio::socket_base::send_buffer_size(4096));
  server.set_option(asio::socket_base::receive_buffer_size(8192));
  constexpr std::size_t kChunk = 3000, kChunks = 300;
  const std::string up = pattern(kChunk * kChunks, 'p');
  auto pool = BufferPool::create(128 * 1024);
  std::atomic<std::size_t> uploaded = 0;
  RelayCallbacks cb{[&](std::size_t n) { uploaded += n; }, nullptr};
  auto done = startRelay(io, std::move(clientSide), std::move(remoteSide), *pool, cb);
  std::thread loop([&] { io.run(); });
  // The client hands over one chunk at a time: the next goes once the relay has read the last
  // (bounded: a relay that stops reading fails the test instead of hanging it).
  bool paced = true;
  std::thread clientThread([&] {
    for (std::size_t i = 0; i < kChunks && paced; ++i) {
      asio::write(client, asio::buffer(up.data() + i * kChunk, kChunk));
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (uploaded < (i + 1) * kChunk) {
        if (std::chrono::steady_clock::now() > limit) {
          paced = false;
          break;
        }
        std::this_thread::yield();
      }
    }
    client.shutdown(tcp::socket::shutdown_send);
  });
  // The server reads in small pieces, slower than the relay writes.
  std::string atServer = readAll(server, 256);
  server.shutdown(tcp::socket::shutdown_send);
  clientThread.join();
  client.close();
  done.get();
  loop.join();
  EXPECT_TRUE(paced) << "the relay stopped reading the client";
  EXPECT_EQ(atServer.size(), up.size());
  EXPECT_TRUE(atServer == up) << "upload arrived changed";
  EXPECT_EQ(uploaded, up.size());
  EXPECT_EQ(pool->pipesInUse(), 0u);
}

using engine::testing::randomBytes;
using engine::testing::sha256;

// A bulk direction holds its splice pipe only while a chunk moves: once its bytes have passed and
// the connection is quiet, the pipe is back in the pool although the connection stays open, and
// the next burst takes one again and arrives whole.
TEST(Relay, AQuietBulkConnectionHoldsNoPipe) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [clientSide, client] = socketPair(io, peerIo);
  auto [remoteSide, server] = socketPair(io, peerIo);
  auto pool = BufferPool::create(128 * 1024);
  RelayCallbacks cb;
  auto done = startRelay(io, std::move(clientSide), std::move(remoteSide), *pool, cb);
  std::thread loop([&] { io.run(); });
  for (std::size_t size : {std::size_t(2) << 20, std::size_t(600) << 10}) {
    const std::string up = randomBytes(size);
    std::thread writer([&] { asio::write(client, asio::buffer(up)); });
    std::string atServer(up.size(), '\0');
    asio::read(server, asio::buffer(atServer));
    writer.join();
    EXPECT_EQ(sha256(atServer), sha256(up)) << size;
    EXPECT_TRUE(base::testing::waitFor([&] { return pool->pipesInUse() == 0; }))
        << "a quiet connection still holds " << pool->pipesInUse() << " pipes";
    EXPECT_GE(pool->idlePipes(), 1u) << "the burst went by splice";
  }
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(server), "");
  server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(client), "");
  done.get();
  loop.join();
  EXPECT_EQ(pool->pipesInUse(), 0u);
  EXPECT_EQ(pool->buffersInUse(), 0u);
}

// Streams that are not plain sockets are copied through pooled buffers, each taken only once its
// stream has bytes to read: after a burst each way the quiet connection holds no buffer although it
// stays open, and the next bursts arrive whole.
TEST(Relay, AQuietBufferedConnectionHoldsNoBuffer) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [clientSide, client] = socketPair(io, peerIo);
  auto [remoteSide, server] = socketPair(io, peerIo);
  auto pool = BufferPool::create(16 * 1024);
  RelayCallbacks cb;
  const std::string prefix = randomBytes(100);
  auto done = asio::co_spawn(
      io,
      [&, c = std::move(clientSide), r = std::move(remoteSide)]() mutable -> adapter::Task<void> {
        auto a = adapter::withPrefix(prefix, std::make_unique<transport::TcpStream>(std::move(c)));
        transport::TcpStream b(std::move(r));
        co_await relay(*a, b, *pool, cb);
      },
      asio::use_future);
  std::thread loop([&] { io.run(); });
  bool first = true;
  for (std::size_t size : {std::size_t(300) << 10, std::size_t(5000)}) {
    const std::string up = randomBytes(size), down = randomBytes(size + 7);
    std::thread writer([&] {
      asio::write(client, asio::buffer(up));
      asio::write(server, asio::buffer(down));
    });
    const std::string wantUp = first ? prefix + up : up;
    std::string atServer(wantUp.size(), '\0'), atClient(down.size(), '\0');
    asio::read(server, asio::buffer(atServer));
    asio::read(client, asio::buffer(atClient));
    writer.join();
    EXPECT_EQ(sha256(atServer), sha256(wantUp)) << size;
    EXPECT_EQ(sha256(atClient), sha256(down)) << size;
    EXPECT_TRUE(base::testing::waitFor([&] { return pool->buffersInUse() == 0; }))
        << "a quiet connection still holds " << pool->buffersInUse() << " buffers";
    first = false;
  }
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(server), "");
  server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(client), "");
  done.get();
  loop.join();
  EXPECT_EQ(pool->buffersInUse(), 0u);
}

// Reads until the peer ends the stream; `end` tells how it ended (eof for a clean end).
std::string readToEnd(tcp::socket& s, std::size_t piece, boost::system::error_code& end) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), end);
    if (end) return out;
    out.append(buf.data(), n);
  }
}

// On an I/O context run by one thread, as the instance's are, the relay waits on the sockets'
// standing registrations: every path (short exchanges, splice, a splice that waits for room in a
// slow remote, quiet gaps between bursts) carries random bytes whole both ways, whichever side
// ends first, and both peers see a clean end of stream.
TEST(Relay, OnASingleThreadContextEveryPathCarriesBothWaysAndEndsCleanly) {
  struct Case {
    const char* name;
    std::size_t up, down;
    bool slowRemote = false;   // tiny socket buffers, and a remote that reads 1 KiB at a time
    int upBursts = 1;          // the upload comes in bursts, each after the last has arrived
    bool remoteFirst = false;  // the remote answers and ends before the client sends
  };
  const std::vector<Case> cases = {
      {"short exchange", 1024, 1024},
      {"bulk both ways (splice)", 3 << 20, 2 << 20},
      {"nothing up, bulk down", 0, 1 << 20},
      {"bulk into a slow remote (splice waits for room)", 512 << 10, 4096, true},
      {"bursts with quiet gaps", 600 << 10, 1024, false, 4},
      {"the remote ends first", 256 << 10, 300 << 10, false, 1, true},
      {"the remote ends first after a short answer", 1024, 100, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    asio::io_context peerIo;
    auto [clientSide, client] = socketPair(io, peerIo);
    auto [remoteSide, server] = socketPair(io, peerIo);
    if (c.slowRemote) {
      remoteSide.set_option(asio::socket_base::send_buffer_size(4096));
      server.set_option(asio::socket_base::receive_buffer_size(8192));
    }
    const std::string up = randomBytes(c.up);
    const std::string down = randomBytes(c.down);
    auto pool = BufferPool::create(128 * 1024);
    std::atomic<std::size_t> uploaded = 0, downloaded = 0;
    RelayCallbacks cb{[&](std::size_t n) { uploaded += n; },
                      [&](std::size_t n) { downloaded += n; }};
    auto done = startRelay(io, std::move(clientSide), std::move(remoteSide), *pool, cb);
    std::thread loop([&] { io.run(); });
    boost::system::error_code clientEnd, serverEnd;
    std::string atClient, atServer;
    std::thread clientThread([&] {
      if (c.remoteFirst) atClient = readToEnd(client, 65536, clientEnd);
      const std::size_t burst = (up.size() + c.upBursts - 1) / c.upBursts;
      for (std::size_t at = 0; at < up.size(); at += burst) {
        const std::size_t n = std::min(burst, up.size() - at);
        asio::write(client, asio::buffer(up.data() + at, n));
        // The next burst goes once this one has passed the relay: the relay waits in between.
        base::testing::waitFor([&] { return uploaded >= at + n; });
      }
      client.shutdown(tcp::socket::shutdown_send);
      if (!c.remoteFirst) atClient = readToEnd(client, 65536, clientEnd);
    });
    if (c.remoteFirst) {
      asio::write(server, asio::buffer(down));
      server.shutdown(tcp::socket::shutdown_send);
      atServer = readToEnd(server, 65536, serverEnd);
    } else {
      atServer = readToEnd(server, c.slowRemote ? 1024 : 65536, serverEnd);
      asio::write(server, asio::buffer(down));
      server.shutdown(tcp::socket::shutdown_send);
    }
    clientThread.join();
    done.get();
    loop.join();
    EXPECT_EQ(atServer.size(), up.size());
    EXPECT_EQ(sha256(atServer), sha256(up)) << "upload arrived changed";
    EXPECT_EQ(atClient.size(), down.size());
    EXPECT_EQ(sha256(atClient), sha256(down)) << "download arrived changed";
    EXPECT_EQ(serverEnd, asio::error::eof) << serverEnd.message();
    EXPECT_EQ(clientEnd, asio::error::eof) << clientEnd.message();
    EXPECT_EQ(uploaded, up.size());
    EXPECT_EQ(downloaded, down.size());
    EXPECT_EQ(pool->buffersInUse(), 0u);
    EXPECT_EQ(pool->pipesInUse(), 0u);
  }
}

// A pool grown by a wave shrinks back: what no one took since the last trim goes (buffers freed,
// pipes closed), while what steady traffic keeps taking stays.
TEST(BufferPool, TrimDropsWhatWasNotTakenSinceTheLastTrim) {
  auto pool = BufferPool::create(16 * 1024);
  const std::size_t fdsBefore = base::testing::openFds();
  {
    auto a = pool->take(), b = pool->take(), c = pool->take();
    auto p = pool->takePipe(), q = pool->takePipe(), r = pool->takePipe();
    ASSERT_GE(r.rd, 0);
    for (auto x : {p, q, r}) pool->giveBackPipe(x);
  }
  ASSERT_EQ(pool->idle(), 3u);
  ASSERT_EQ(pool->idlePipes(), 3u);
  EXPECT_EQ(pool->trim(), 0u) << "entries given back since the last trim were not idle all along";
  {
    auto steady = pool->take();
    pool->giveBackPipe(pool->takePipe());
  }
  EXPECT_EQ(pool->trim(), 4u);
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(pool->idlePipes(), 1u);
  EXPECT_EQ(pool->trim(), 2u);
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_EQ(pool->idlePipes(), 0u);
  EXPECT_EQ(base::testing::openFds(), fdsBefore) << "trimmed pipes are closed";
}

// A client stream that takes its downloads into a buffer of its own, as the user-space stack's
// send buffer does; the client sends nothing.
class WriteBufferSink final : public adapter::Stream {
 public:
  explicit WriteBufferSink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  adapter::Task<std::size_t> readSome(asio::mutable_buffer) override { co_return 0; }
  adapter::Task<void> writeAll(asio::const_buffer b) override {
    received.append(static_cast<const char*>(b.data()), b.size());
    ++copiedWrites;
    co_return;
  }
  adapter::Task<void> shutdownWrite() override { co_return; }
  void close() noexcept override {}
  bool offersWriteBuffer() const override { return true; }
  adapter::Task<asio::mutable_buffer> prepareWrite(std::size_t max) override {
    room_.resize(std::min<std::size_t>(max, 4096));
    co_return asio::buffer(room_);
  }
  adapter::Task<void> commitWrite(std::size_t n) override {
    received.append(room_.data(), n);
    ++bufferedWrites;
    co_return;
  }
  std::string received;
  int copiedWrites = 0, bufferedWrites = 0;

 private:
  asio::any_io_executor ex_;
  std::string room_;
};

// A sniffed connection (its client stream wrapped to wait for the first bytes) is written the same
// way as one routed without sniffing: the relay fills the inner stream's write buffer.
TEST(Relay, ASniffedClientStreamTakesDownloadsIntoItsWriteBuffer) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [remoteSide, server] = socketPair(io, peerIo);
  const std::string down = randomBytes(300 << 10);
  auto pool = BufferPool::create(128 * 1024);
  WriteBufferSink* sink = nullptr;
  auto done = asio::co_spawn(
      io,
      [&]() -> adapter::Task<void> {
        auto inner = std::make_unique<WriteBufferSink>(io.get_executor());
        sink = inner.get();
        FirstReadStream sniffed(std::move(inner), adapter::systemClock());
        EXPECT_TRUE(sniffed.offersWriteBuffer());
        transport::TcpStream b(std::move(remoteSide));
        co_await relay(sniffed, b, *pool, {});
        EXPECT_EQ(sha256(sink->received), sha256(down)) << "download arrived changed";
        EXPECT_EQ(sink->copiedWrites, 0);
        EXPECT_GT(sink->bufferedWrites, 0);
      },
      asio::use_future);
  std::thread loop([&] { io.run(); });
  asio::write(server, asio::buffer(down));
  server.shutdown(tcp::socket::shutdown_send);
  readAll(server);
  done.get();
  loop.join();
}

TEST(Relay, AFailingSideEndsBothDirections) {
  asio::io_context io;
  asio::io_context peerIo;
  auto [clientSide, client] = socketPair(io, peerIo);
  auto [remoteSide, server] = socketPair(io, peerIo);
  auto pool = BufferPool::create(64 * 1024);
  RelayCallbacks cb;
  auto done = startRelay(io, std::move(clientSide), std::move(remoteSide), *pool, cb);
  std::thread loop([&] { io.run(); });
  // The server resets its connection while the client keeps its own open: the relay must still
  // end, and the client sees its connection end too, with nothing delivered.
  server.set_option(asio::socket_base::linger(true, 0));
  server.close();
  std::optional<boost::system::error_code> clientEnd;
  char byte;
  client.async_read_some(asio::buffer(&byte, 1),
                         [&](boost::system::error_code ec, std::size_t) { clientEnd = ec; });
  peerIo.run_for(std::chrono::seconds(20));
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) io.stop();
  loop.join();
  ASSERT_TRUE(ended) << "the relay kept running";
  EXPECT_NO_THROW(done.get()) << "a failing side ends the relay, not its caller";
  ASSERT_TRUE(clientEnd.has_value()) << "the client's connection stayed open";
  EXPECT_TRUE(*clientEnd == asio::error::eof || *clientEnd == asio::error::connection_reset)
      << clientEnd->message();
}

using engine::testing::OneStreamOutbound;

TEST(Relay, ConnectionFramesMayOutliveTheirRouter) {
  auto io = std::make_unique<asio::io_context>();
  asio::io_context peerIo;
  auto [clientSide, client] = socketPair(*io, peerIo);
  auto [remoteSide, server] = socketPair(*io, peerIo);
  auto tracker = std::make_shared<ConnectionTracker>();
  std::shared_ptr<adapter::Outbound> outbound = std::make_shared<OneStreamOutbound>(
      std::make_unique<transport::TcpStream>(std::move(remoteSide)));
  RouterDeps deps;
  log::LogSettings quiet;
  quiet.disabled = true;
  deps.logger = std::make_shared<log::Logger>(quiet);
  deps.tracker = tracker;
  deps.findOutbound = [outbound](const std::string&) { return outbound; };
  deps.firstOutbound = [outbound] { return outbound; };
  auto router = std::make_unique<Router>(RouterSettings{}, std::move(deps));
  adapter::Metadata m;
  m.destination = adapter::Socksaddr::fromHostPort("127.0.0.1", 9);
  // A prefixed client stream takes the buffered path, which holds pool buffers while it waits.
  asio::co_spawn(
      *io,
      router->routeConnection(
          adapter::withPrefix("hi", std::make_unique<transport::TcpStream>(std::move(clientSide))),
          m),
      asio::detached);
  char got[2];
  std::atomic<bool> arrived{false};
  std::thread reader([&] {
    asio::read(server, asio::buffer(got, 2));
    arrived = true;
  });
  // Runs the instance's side until the prefix has reached the server: the relay then waits on
  // both sockets, holding its buffers.
  for (int i = 0; i < 1000 && !arrived; ++i) io->run_for(std::chrono::milliseconds(10));
  if (!arrived) {
    boost::system::error_code ec;
    server.shutdown(tcp::socket::shutdown_both, ec);  // unblocks the reader
  }
  reader.join();
  ASSERT_TRUE(arrived);
  ASSERT_EQ(std::string(got, 2), "hi");
  ASSERT_EQ(tracker->count(), 1u);
  // The router goes first, the suspended connection with the context afterwards.
  router.reset();
  io.reset();
  EXPECT_EQ(tracker->count(), 0u) << "the connection was unlisted when its frame went";
}

}  // namespace
}  // namespace engine::route
