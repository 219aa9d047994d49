#include "engine/adapter/coro_warnings.h"
#include "engine/protocol/http/http_outbound.h"

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/async.h"
#include "engine/adapter/stream_reader.h"
#include "engine/protocol/http/http_head.h"
#include "engine/protocol/options_util.h"

namespace engine::protocol::http {

namespace asio = boost::asio;
using adapter::Task;

namespace {

class HttpOutbound final : public adapter::Outbound {
 public:
  HttpOutbound(const nlohmann::json& e, BuildContext& ctx)
      : tag_(stringField(e, "tag")), dialer_(ctx.makeDialerFromJson(e)), ctx_(ctx) {
    std::string host = stringField(e, "server");
    if (host.empty()) throw std::runtime_error(entryName(e) + ": missing server");
    server_ = adapter::Socksaddr::fromHostPort(host, portField(e, "server_port", 80));
    user_ = stringField(e, "username");
    password_ = stringField(e, "password");
    path_ = stringField(e, "path");
    if (e.contains("headers") && e["headers"].is_object()) {
      for (auto it = e["headers"].begin(); it != e["headers"].end(); ++it) {
        std::string v = it.value().is_array() && !it.value().empty()
                            ? it.value()[0].get<std::string>()
                            : it.value().get<std::string>();
        headers_.emplace_back(it.key(), v);
      }
    }
    if (e.contains("tls") && e["tls"].value("enabled", false)) {
      tls_ = e["tls"];
      if (!ctx.registry || !ctx.registry->layer("tls")) {
        throw std::runtime_error(entryName(e) + ": TLS is not available in this engine");
      }
    }
  }
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsUdp() const override { return false; }

  Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& dest,
                                   const adapter::Metadata& m) override {
    auto stream = co_await dialer_->dialTcp(server_, m);
    if (!tls_.is_null()) {
      stream = co_await (*ctx_.registry->layer("tls"))(std::move(stream), tls_, server_, ctx_);
    }
    auto ex = co_await asio::this_coro::executor;
    adapter::Deadline deadline(ex, ctx_.limits.handshakeTimeout, [s = stream.get()] { s->close(); });
    std::string target = dest.toString();
    if (dest.hasAddr() && dest.addr.is_v6()) {
      target = "[" + dest.addr.to_string() + "]:" + std::to_string(dest.port);
    }
    Head req;
    req.first = "CONNECT";
    req.second = target;
    req.third = "HTTP/1.1";
    req.fields.emplace_back("Host", target);
    for (const auto& h : headers_) req.set(h.first, h.second);
    if (!user_.empty() || !password_.empty()) {
      req.set("Proxy-Authorization", "Basic " + base64Encode(user_ + ":" + password_));
    }
    try {
      co_await stream->writeAll(asio::buffer(req.serialize()));
      adapter::StreamReader reader(*stream);
      Head resp = parseHead(co_await reader.readUntil("\r\n\r\n", 16 * 1024));
      if (resp.second != "200") {
        throw std::runtime_error("http proxy answered " + resp.second + " " + resp.third);
      }
      std::string extra = reader.takeBuffered();
      deadline.cancel();
      co_return adapter::withPrefix(std::move(extra), std::move(stream));
    } catch (...) {
      if (deadline.expired()) throw std::runtime_error("http proxy handshake timed out");
      throw;
    }
  }

  Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                            const adapter::Metadata&) override {
    throw std::runtime_error("outbound/http[" + tag_ + "]: UDP is not supported");
    co_return nullptr;
  }

 private:
  std::string tag_;
  std::string type_ = "http";
  adapter::DialerPtr dialer_;
  BuildContext& ctx_;
  adapter::Socksaddr server_;
  std::string user_, password_, path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  nlohmann::json tls_;
};

}  // namespace

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx) {
  return std::make_shared<HttpOutbound>(entry, ctx);
}

}  // namespace engine::protocol::http
