// The API's streaming endpoints as a browser dashboard reads them: a WebSocket per endpoint, the
// secret in "?token=" because a browser's WebSocket cannot set headers, one JSON document per
// message. Against a real instance on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"

namespace engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace base::testing;
using namespace engine::testing;

struct Opened {
  bool upgraded = false;
  int status = 0;  // of the answer to the upgrade
  std::vector<json> messages;
};

// Runs `io` until `done` or ten seconds pass.
bool runUntil(asio::io_context& io, const bool& done) {
  io.restart();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < limit) {
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
  }
  return done;
}

// Opens a WebSocket on `target` of the API at `port`, calls `opened` once it is up and reads
// `count` messages; every step is bounded.
Opened openWebSocket(uint16_t port, const std::string& target, int count,
                     const std::function<void()>& opened = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  websocket::response_type answer;
  beast::error_code ec;
  bool done = false;
  ws.async_handshake(answer, "127.0.0.1", target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  Opened result;
  if (!runUntil(io, done)) return result;
  result.status = static_cast<int>(answer.result_int());
  result.upgraded = !ec;
  if (ec) return result;
  if (opened) opened();
  for (int i = 0; i < count; ++i) {
    beast::flat_buffer buffer;
    done = false;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!runUntil(io, done) || ec) break;
    result.messages.push_back(json::parse(beast::buffers_to_string(buffer.data())));
  }
  done = false;
  ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  runUntil(io, done);
  return result;
}

class ClashStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = freePort();
    box_ = Box::create(configFrom(
        {{"log", {{"level", "debug"}, {"output", dir_.file("box.log")}}},
         {"experimental",
          {{"clash_api",
            {{"external_controller", "127.0.0.1:" + portText(api_)}, {"secret", "s3cret"}}}}}}));
    box_->start();
  }
  void TearDown() override { box_->close(); }

  base::testing::TempDir dir_;
  uint16_t api_ = 0;
  std::shared_ptr<Box> box_;
};

// Each endpoint answers the upgrade with 101 and sends its documents as messages; the traffic
// feed goes on sending, one document per interval.
TEST_F(ClashStreams, EachStreamingEndpointIsAWebSocketWithTheTokenInTheQuery) {
  const struct {
    const char* endpoint;
    std::vector<const char*> keys;
    int messages;
  } cases[] = {
      {"/traffic", {"up", "down"}, 2},
      {"/memory", {"inuse", "oslimit"}, 1},
      {"/connections", {"downloadTotal", "uploadTotal", "connections"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto opened = openWebSocket(api_, std::string(c.endpoint) + "?token=s3cret", c.messages);
    EXPECT_TRUE(opened.upgraded);
    EXPECT_EQ(opened.status, 101);
    ASSERT_EQ(opened.messages.size(), static_cast<std::size_t>(c.messages));
    for (const auto& m : opened.messages) {
      for (const char* key : c.keys) EXPECT_TRUE(m.contains(key)) << key << " in " << m.dump();
    }
  }
  // The log stream sends each line as it is written, from the level asked for.
  auto logs = openWebSocket(api_, "/logs?level=debug&token=s3cret", 1,
                            [this] { box_->logger().warn("a line for the dashboard"); });
  EXPECT_EQ(logs.status, 101);
  ASSERT_EQ(logs.messages.size(), 1u);
  EXPECT_EQ(logs.messages[0], (json{{"type", "warning"}, {"payload", "a line for the dashboard"}}));
}

// Reads from a plain request for `target` (the secret in its header) until `until` is in what
// came, or ten seconds pass.
std::string readPlainStream(uint16_t port, const std::string& target, const std::string& until) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string got;
  char buffer[4096];
  bool done = false;
  std::function<void(beast::error_code, std::size_t)> onRead = [&](beast::error_code ec,
                                                                   std::size_t n) {
    got.append(buffer, n);
    if (ec || got.find(until) != std::string::npos) {
      done = true;
      return;
    }
    socket.async_read_some(asio::buffer(buffer), onRead);
  };
  socket.async_read_some(asio::buffer(buffer), onRead);
  runUntil(io, done);
  return got;
}

// Without an upgrade the streams stay chunked JSON lines, as before.
TEST_F(ClashStreams, PlainRequestsStillGetJsonLines) {
  const std::string memory = readPlainStream(api_, "/memory", "\"oslimit\"");
  EXPECT_EQ(memory.rfind("HTTP/1.1 200", 0), 0u) << memory;
  EXPECT_NE(memory.find("\"inuse\""), std::string::npos) << memory;
  const std::string traffic = readPlainStream(api_, "/traffic", "\"down\"");
  EXPECT_NE(traffic.find("{\"down\":0,\"up\":0}"), std::string::npos) << traffic;
}

// Without the secret, or with a wrong one, no stream opens; a plain request never takes the
// secret from the query.
TEST_F(ClashStreams, TheSecretIsStillNeeded) {
  for (const char* target : {"/traffic", "/logs", "/connections", "/memory",
                             "/traffic?token=", "/traffic?token=s3cre", "/memory?token=s3cret1"}) {
    auto opened = openWebSocket(api_, target, 1);
    EXPECT_FALSE(opened.upgraded) << target;
    EXPECT_EQ(opened.status, 401) << target;
  }
  EXPECT_EQ(httpRequest(api_, "GET", "/version?token=s3cret").status, 401);
  EXPECT_EQ(httpRequest(api_, "GET", "/version", "Authorization: Bearer s3cret\r\n").status, 200);
}

}  // namespace
}  // namespace engine
