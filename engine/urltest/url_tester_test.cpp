// URL tests of https URLs: the tester runs TLS to the URL's host over the outbound's stream.
#include "engine/urltest/url_tester.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/protocol/dialer.h"
#include "engine/testing/box_config.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/testing/tls_head_server.h"

namespace engine::urltest {
namespace {

// The system store is where an https test URL's certificate is checked; the test points
// OpenSSL's default store at its own certificate for the duration.
class DefaultTrustStore {
 public:
  explicit DefaultTrustStore(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~DefaultTrustStore() {
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(UrlTester, HttpsUrlRunsTlsToTheUrlsHost) {
  base::testing::TempDir dir;
  auto cert = engine::testkit::makeCertificate(dir, "localhost");
  engine::testkit::TlsHeadServer server(cert, "HTTP/1.1 204 No Content\r\n\r\n");
  DefaultTrustStore trust(cert.certPath);

  boost::asio::io_context io;
  protocol::SystemResolver resolver(io.get_executor());
  protocol::BuildContext ctx;
  ctx.executor = io.get_executor();
  ctx.registry = &protocol::builtinRegistry();
  ctx.resolver = &resolver;
  protocol::installDialers(ctx);
  auto direct = ctx.registry->outbound("direct")->factory(
      engine::testing::outboundFrom({{"type", "direct"}, {"tag", "d"}}), ctx);
  UrlTester tester(ctx, "", std::chrono::seconds(10));

  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/generate_204";
  uint16_t delay = engine::testkit::runTask(io, tester.test(*direct, url));
  EXPECT_GE(delay, 1);
  EXPECT_EQ(server.lastServerName(), "localhost");
  EXPECT_EQ(server.lastHead().rfind("GET /generate_204 HTTP/1.1\r\n", 0), 0u) << server.lastHead();
}

}  // namespace
}  // namespace engine::urltest
