#include "engine/protocol/shadowsocks/plugin.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "engine/protocol/shadowsocks/mux_cool_stream.h"
#include "engine/protocol/shadowsocks/obfs_http_stream.h"
#include "engine/protocol/shadowsocks/obfs_tls_stream.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol::shadowsocks {

namespace {

using Options = std::map<std::string, std::string>;

std::string take(Options& o, const std::string& key, std::string fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  std::string v = std::move(it->second);
  o.erase(it);
  return v;
}

void refuseLeftOver(const std::string& plugin, const Options& o) {
  if (!o.empty()) {
    throw std::invalid_argument("plugin " + plugin + " option \"" + o.begin()->first +
                                "\" is not supported by this engine");
  }
}

class ObfsHttpPlugin final : public Plugin {
 public:
  ObfsHttpPlugin(std::string host, std::string uri)
      : host_(std::move(host)), uri_(std::move(uri)) {}
  adapter::Task<adapter::StreamPtr> wrap(adapter::StreamPtr inner,
                                         const adapter::Socksaddr& server) const override {
    std::string host = server.port == 80 ? host_ : host_ + ":" + std::to_string(server.port);
    co_return std::make_unique<ObfsHttpStream>(std::move(inner), std::move(host), uri_);
  }

 private:
  std::string host_, uri_;
};

class ObfsTlsPlugin final : public Plugin {
 public:
  explicit ObfsTlsPlugin(std::string host) : host_(std::move(host)) {}
  adapter::Task<adapter::StreamPtr> wrap(adapter::StreamPtr inner,
                                         const adapter::Socksaddr&) const override {
    co_return std::make_unique<ObfsTlsStream>(std::move(inner), host_);
  }

 private:
  std::string host_;
};

// obfs-local: "obfs" (http or tls), "obfs-host", "obfs-uri" (http only).
std::shared_ptr<const Plugin> makeObfs(Options o) {
  std::string mode = take(o, "obfs", "http");
  std::string host = take(o, "obfs-host", "cloudfront.net");
  if (mode == "tls") {
    refuseLeftOver("obfs-local", o);
    return std::make_shared<ObfsTlsPlugin>(std::move(host));
  }
  std::string uri = take(o, "obfs-uri", "/");
  refuseLeftOver("obfs-local", o);
  if (mode != "http") {
    throw std::invalid_argument("plugin obfs-local mode \"" + mode +
                                "\" is not supported by this engine");
  }
  if (uri.empty() || uri[0] != '/') uri = "/" + uri;
  return std::make_shared<ObfsHttpPlugin>(std::move(host), std::move(uri));
}

class LayerPlugin final : public Plugin {
 public:
  LayerPlugin(const transport::TlsSettings& tls, transport::TransportSettings ws, bool mux)
      : layers_(tls, std::move(ws)), mux_(mux) {}
  adapter::Task<adapter::StreamPtr> wrap(adapter::StreamPtr inner,
                                         const adapter::Socksaddr& server) const override {
    auto ws = co_await layers_.wrap(std::move(inner), server);
    if (!mux_) co_return ws;
    co_return std::make_unique<MuxCoolStream>(std::move(ws), server);
  }

 private:
  transport::LayerStack layers_;
  bool mux_;
};

// v2ray-plugin: WebSocket ("mode=websocket") to "host" and "path", over TLS with "tls" (the
// certificate checked against "host", or against the PEM file "cert" when given). "mux" is the
// plugin's count of multiplexed connections: any positive count (the default is 1) speaks the
// multiplexed framing its server expects, one session per connection; "mux=0" sends the bare
// stream.
std::shared_ptr<const Plugin> makeV2rayPlugin(Options o) {
  std::string mode = take(o, "mode", "websocket");
  bool tls = o.count("tls") > 0;
  o.erase("tls");
  std::string host = take(o, "host", "cloudfront.com");
  std::string path = take(o, "path", "/");
  std::string cert = take(o, "cert", "");
  std::string mux = take(o, "mux", "1");
  refuseLeftOver("v2ray-plugin", o);
  if (mode != "websocket") {
    throw std::invalid_argument("plugin v2ray-plugin mode \"" + mode +
                                "\" is not supported by this engine");
  }
  if (mux.empty() || mux.size() > 4 || !std::all_of(mux.begin(), mux.end(), ::isdigit)) {
    throw std::invalid_argument("plugin v2ray-plugin mux must be a count, got \"" + mux + "\"");
  }
  transport::TlsSettings tlsSettings;
  tlsSettings.enabled = tls;
  tlsSettings.serverName = host;
  tlsSettings.certificatePath = cert;
  transport::TransportSettings ws;
  ws.type = "ws";
  ws.host = host;
  ws.path = path.empty() || path[0] != '/' ? "/" + path : path;
  return std::make_shared<LayerPlugin>(tlsSettings, std::move(ws), std::stoi(mux) > 0);
}

}  // namespace

std::map<std::string, std::string> parsePluginOptions(std::string_view text) {
  Options out;
  std::string key, value;
  bool inValue = false;
  auto finish = [&] {
    if (key.empty() && !inValue && value.empty()) return;
    if (key.empty()) throw std::invalid_argument("plugin option with an empty name");
    out[key] = value;
    key.clear();
    value.clear();
    inValue = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
      (inValue ? value : key).push_back(c);
    } else if (c == ';') {
      finish();
    } else if (c == '=' && !inValue) {
      inValue = true;
    } else {
      (inValue ? value : key).push_back(c);
    }
  }
  finish();
  return out;
}

std::shared_ptr<const Plugin> makePlugin(const std::string& name, const std::string& options) {
  if (name == "obfs-local") return makeObfs(parsePluginOptions(options));
  if (name == "v2ray-plugin") return makeV2rayPlugin(parsePluginOptions(options));
  throw std::invalid_argument("shadowsocks plugin \"" + name +
                              "\" is not supported by this engine");
}

}  // namespace engine::protocol::shadowsocks
