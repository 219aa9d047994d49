// The configuration's "tls" and "transport" objects as the layers receive them.
#include "engine/transport/stack/layer_options.h"

#include <gtest/gtest.h>

#include "engine/option/codec.h"
#include "engine/option/outbound.h"

namespace engine::transport {
namespace {

option::VlessOutboundOptions decodeVless(const std::string& fields) {
  auto decoded = option::decodeOutbound(nlohmann::ordered_json::parse(
      R"({"type":"vless","tag":"v","server":"1.2.3.4","server_port":443,"uuid":"u",)" + fields +
      "}"));
  EXPECT_TRUE(decoded) << decoded.error().path << ": " << decoded.error().message;
  return *decoded->as<option::VlessOutboundOptions>();
}

TEST(LayerOptions, TlsTricksReachTheTlsClient) {
  auto o = decodeVless(
      R"("tls":{"enabled":true,"tls_tricks":{"mixedcase_sni":true,"padding_size":"1200-1500"}})");
  TlsSettings s = tlsSettingsFrom(o.tls);
  EXPECT_TRUE(s.mixedCaseSni);
  EXPECT_TRUE(s.padding);

  TlsSettings plain = tlsSettingsFrom(decodeVless(R"("tls":{"enabled":true})").tls);
  EXPECT_FALSE(plain.mixedCaseSni);
  EXPECT_FALSE(plain.padding);
}

TEST(LayerOptions, BadRangeTextsNameTheirField) {
  struct Case {
    const char* tls;
    const char* message;
  } cases[] = {
      {R"({"enabled":true,"tls_tricks":{"padding_size":"big"}})", "tls.tls_tricks.padding_size"},
      {R"({"enabled":true,"tls_fragment":{"enabled":true,"size":"9-1"}})", "tls.tls_fragment.size"},
  };
  for (const auto& c : cases) {
    auto o = decodeVless(std::string(R"("tls":)") + c.tls);
    try {
      tlsSettingsFrom(o.tls);
      ADD_FAILURE() << "accepted " << c.tls;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(LayerOptions, Http2TransportTimeouts) {
  auto o = decodeVless(
      R"("transport":{"type":"grpc","service_name":"svc","idle_timeout":"15s","ping_timeout":"2s"})");
  TransportSettings t = transportSettingsFrom(o.transport);
  EXPECT_EQ(t.serviceName, "svc");
  EXPECT_EQ(t.idleTimeout, std::chrono::seconds(15));
  EXPECT_EQ(t.pingTimeout, std::chrono::seconds(2));
}

}  // namespace
}  // namespace engine::transport
