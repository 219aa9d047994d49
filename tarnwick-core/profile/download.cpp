#include "tarnwick-core/profile/download.h"

#include "tarnwick-core/profile/header_lines.h"

namespace tarnwick::profile {
namespace {

using hcommon::fail;
using hcommon::Result;
using hcommon::request::Response;

// The third try's only "proxy": a direct outbound, so the fetch leaves through the instance with
// its TLS tricks. (The engine refuses the builder's groups when they have no member at all.)
engine::option::Options fetchProxies() {
  engine::option::Options proxies;
  proxies.outbounds.push_back(
      engine::option::Outbound{"direct", "fetch-direct", engine::option::DirectOutboundOptions{}});
  return proxies;
}

Result<Response> tryThrough(const std::string& url, uint16_t proxyPort,
                            std::chrono::milliseconds limit) {
  hcommon::request::Options options;
  options.proxyPort = proxyPort;
  options.limit = limit;
  return hcommon::request::Send("GET", url, options);
}

Result<Response> throughInstance(const std::string& url, const DownloadSettings& settings,
                                 const hcommon::Error& directError) {
  viruz::InstanceDeps deps;
  deps.checkUrl = settings.checkUrl;
  std::optional<config::CoreOptions> options = settings.instanceOptions;
  auto instance = settings.runInstance
                      ? settings.runInstance()
                      : viruz::RunInstance(options ? &*options : nullptr, fetchProxies(), deps);
  if (!instance) {
    return fail(directError.message + ",error running instance: " + instance.error().message);
  }
  (void)(*instance)->Ping(settings.checkUrl);
  auto response = tryThrough(url, (*instance)->ListenPort, settings.limit);
  // Only this download used the instance: it is closed again rather than left running.
  (void)(*instance)->Close();
  if (!response) return fail(directError.message + ", Fragment: " + response.error().message);
  return response;
}

}  // namespace

Result<Response> downloadProfileContent(const std::string& url, const DownloadSettings& settings) {
  if (!hcommon::request::IsHttpUrl(url)) {
    size_t colon = url.find(':');
    return fail("unsupported URL scheme \"" +
                (colon == std::string::npos ? std::string() : url.substr(0, colon)) +
                "\": only http and https profiles are downloaded");
  }
  // Each further try takes another route to the server; a body over the size limit came from
  // the server itself, so no other route is tried for it.
  const auto retry = [](const Result<Response>& r) {
    return !r && !hcommon::request::IsBodyTooLarge(r.error());
  };
  auto response = tryThrough(url, settings.mixedPort, settings.limit);
  if (retry(response)) {
    response = tryThrough(url, 0, settings.limit);
    if (retry(response)) response = throughInstance(url, settings, response.error());
  }
  if (!response) return response;
  if (response->StatusCode == 401) return fail("Authentication error: " + response->Status);
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    // An error page is not a profile, whatever its body holds.
    return fail("unexpected response status: " + response->Status);
  }
  MergeHeaderLines(parseHeadersFromContent(response->Body), response->Header);
  return response;
}

}  // namespace tarnwick::profile
