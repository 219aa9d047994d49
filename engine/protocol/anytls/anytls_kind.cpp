#include "engine/protocol/anytls/anytls_kind.h"

#include <chrono>
#include <stdexcept>

#include "engine/protocol/anytls/anytls_outbound.h"
#include "engine/protocol/server_outbound.h"

namespace engine::protocol::anytls {

namespace {

// A duration member in milliseconds: the default when unset, at least 1 ms when set.
std::chrono::milliseconds interval(option::Duration value, const char* key) {
  if (value < option::Duration::zero())
    throw std::invalid_argument(std::string(key) + " cannot be negative");
  if (value == option::Duration::zero()) return std::chrono::seconds(30);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(value));
}

}  // namespace

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::AnyTlsOutboundOptions>({"password", "idle_session_check_interval",
                                                    "idle_session_timeout", "min_idle_session",
                                                    "client_metadata", "tls"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::AnyTlsOutboundOptions;
  return buildServerOutbound<Options>(
      entry, ctx, [&](const Options& o, ServerEntry shared) -> std::shared_ptr<adapter::Outbound> {
        AnyTlsSettings s;
        s.server = std::move(shared.server);
        s.password = o.password;
        s.client = o.clientMetadata;
        s.idleCheckInterval = interval(o.idleSessionCheckInterval, "idle_session_check_interval");
        s.idleTimeout = interval(o.idleSessionTimeout, "idle_session_timeout");
        if (o.minIdleSession < 0)
          throw std::invalid_argument("min_idle_session cannot be negative");
        s.minIdle = std::size_t(o.minIdleSession);
        s.tls = transport::tlsSettingsFrom(o.tls);
        s.tls.clock = ctx.clock;
        s.clock = ctx.clock;
        s.logger = ctx.logger;
        return std::make_shared<AnyTlsOutbound>(std::move(shared.tag), std::move(s),
                                                std::move(shared.dialer));
      });
}

}  // namespace engine::protocol::anytls
