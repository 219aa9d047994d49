// A subscription with one server for each protocol member that real profiles carry beyond the
// plain kinds: the instance is built and started with every one of them in it, none left out
// (an outbound the engine cannot run would be dropped with a warning, and the tag would be gone).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/box.h"
#include "engine/option/codec.h"

namespace engine::protocol {
namespace {

const char* const kSubscriptionUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Any X25519 public key will do: nothing dials here.
const char* const kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

nlohmann::json server(const char* type, const char* tag) {
  return {{"type", type}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 9}};
}

nlohmann::json shadowsocks(const char* tag, const char* method) {
  auto o = server("shadowsocks", tag);
  o["method"] = method;
  o["password"] = "member-test-password";
  return o;
}

nlohmann::json withPlugin(const char* tag, const char* plugin, const char* options) {
  auto o = shadowsocks(tag, "aes-128-gcm");
  o["plugin"] = plugin;
  o["plugin_opts"] = options;
  return o;
}

nlohmann::json tls(bool shaped = false) {
  nlohmann::json t = {{"enabled", true}, {"server_name", "site.example"}};
  if (shaped) t["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
  return t;
}

nlohmann::json subscription() {
  std::vector<nlohmann::json> outbounds;
  for (const char* method : {"aes-256-cfb", "aes-128-ctr", "chacha20-ietf", "rc4-md5", "bf-cfb",
                             "camellia-256-cfb", "salsa20", "xchacha20"}) {
    outbounds.push_back(shadowsocks(method, method));
  }
  outbounds.push_back(withPlugin("obfs-http", "obfs-local", "obfs=http;obfs-host=site.example"));
  outbounds.push_back(withPlugin("obfs-tls", "obfs-local", "obfs=tls;obfs-host=site.example"));
  outbounds.push_back(withPlugin("v2ray-plugin", "v2ray-plugin", "host=site.example;path=/ws"));
  auto uot = shadowsocks("udp-over-tcp-1", "aes-128-gcm");
  uot["udp_over_tcp"] = {{"enabled", true}, {"version", 1}};
  outbounds.push_back(uot);
  auto fastOpen = shadowsocks("tcp-fast-open", "aes-128-gcm");
  fastOpen["tcp_fast_open"] = true;
  outbounds.push_back(fastOpen);

  auto legacy = server("vmess", "vmess-alter-id");
  legacy["uuid"] = kSubscriptionUuid;
  legacy["alter_id"] = 64;
  outbounds.push_back(legacy);
  auto padded = server("vmess", "vmess-padding");
  padded["uuid"] = kSubscriptionUuid;
  padded["global_padding"] = true;
  padded["authenticated_length"] = true;
  outbounds.push_back(padded);
  auto packetAddr = server("vmess", "vmess-packetaddr");
  packetAddr["uuid"] = kSubscriptionUuid;
  packetAddr["packet_encoding"] = "packetaddr";
  outbounds.push_back(packetAddr);
  auto xudp = server("vless", "vless-xudp");
  xudp["uuid"] = kSubscriptionUuid;
  xudp["packet_encoding"] = "xudp";
  outbounds.push_back(xudp);

  auto vision = server("vless", "vless-vision");
  vision["uuid"] = kSubscriptionUuid;
  vision["flow"] = "xtls-rprx-vision";
  vision["tls"] = tls();
  outbounds.push_back(vision);
  auto reality = server("vless", "vless-reality-vision");
  reality["uuid"] = kSubscriptionUuid;
  reality["flow"] = "xtls-rprx-vision";
  reality["tls"] = tls(true);
  reality["tls"]["reality"] = {
      {"enabled", true}, {"public_key", kRealityKey}, {"short_id", "0123abcd"}};
  outbounds.push_back(reality);

  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    auto mux = server("vmess", protocol);
    mux["uuid"] = kSubscriptionUuid;
    mux["multiplex"] = {
        {"enabled", true}, {"protocol", protocol}, {"max_streams", 8}, {"padding", true}};
    outbounds.push_back(mux);
  }

  auto ssh = server("ssh", "ssh");
  ssh["user"] = "member";
  ssh["password"] = "member-test-password";
  outbounds.push_back(ssh);

  for (int version : {1, 2, 3}) {
    const std::string tag = "shadowtls-" + std::to_string(version);
    auto st = server("shadowtls", tag.c_str());
    st["version"] = version;
    if (version > 1) st["password"] = "member-test-password";
    st["tls"] = tls(version == 3);
    outbounds.push_back(st);
    auto inner = shadowsocks(("over-" + tag).c_str(), "aes-128-gcm");
    inner["detour"] = tag;
    outbounds.push_back(inner);
  }
  return {{"log", {{"disabled", true}}}, {"outbounds", outbounds}};
}

TEST(SubscriptionMembers, AnInstanceKeepsEveryServerOfTheProfile) {
  const auto document = subscription();
  auto options = option::decodeOptions(document.dump());
  ASSERT_TRUE(options) << options.error().path << ": " << options.error().message;
  auto box = Box::create(*options, {});
  box->start();
  for (const auto& outbound : document["outbounds"]) {
    const std::string tag = outbound["tag"];
    EXPECT_NE(box->outbound(tag), nullptr) << tag << " was left out";
  }
  box->close();
}

}  // namespace
}  // namespace engine::protocol
