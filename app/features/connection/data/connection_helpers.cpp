#include "app/features/connection/data/connection_helpers.h"

#include "app/features/connection/data/local_rule_set_seeding.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "app/singbox/outbound_inspection.h"

namespace app::features::connection {

tk::Future<void> RuleSetManagerRefresher::seedLocal(const std::filesystem::path& workingDir) {
  try {
    seedLocalRuleSets(*manager_, assets_, workingDir,
                      profile::ProfilePathResolver(workingDir).directory());
  } catch (...) {
    return tk::makeErrorFuture<void>(std::current_exception());
  }
  return tk::makeReadyFuture();
}

tk::Future<void> RuleSetManagerRefresher::updateFromRemote(
    const std::filesystem::path& workingDir) {
  return manager_->updateFromRemote(workingDir);
}

tk::Future<std::optional<std::string>> RuntimeRegionResolverSource::resolveProfileRegion(
    const std::string& profileId) {
  // The look-up runs on the resolver's members; the continuation holds the resolver until then.
  return resolver_->resolveProfileRegion(profileId).then(
      [keep = resolver_](std::optional<std::string> region) { return region; });
}

std::optional<SelectedOutbound> ProfileOutboundInspector::selectedOutbound(
    const nlohmann::json& config) const {
  const auto outbounds = singbox::ProfileOutbounds::fromConfig(config);
  if (!outbounds) return std::nullopt;
  const auto tag = singbox::findSelectedServer(*outbounds);
  if (!tag) return std::nullopt;
  const nlohmann::json* outbound = outbounds->find(*tag);
  return SelectedOutbound{.tag = *tag,
                          .tlsEnabled = singbox::isTlsEnabledOutbound(outbound),
                          .endpoint = singbox::extractOutboundEndpoint(outbound),
                          .port = singbox::extractOutboundPort(outbound),
                          .tlsServerName = singbox::extractTlsServerName(outbound)};
}

}  // namespace app::features::connection
