#include "app/core/net/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/core/utils/ip_utils.h"
#include "base/nesting_limit.h"
#include "base/percent_encoding.h"
#include "base/text.h"
#include "toolkit/async/executor.h"

namespace app::core::net {

using nlohmann::json;

namespace {

class SystemHostResolver final : public HostResolver {
 public:
  tk::Future<std::vector<std::string>> resolve(const std::string& host) override {
    return workers_.run([host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
      if (rc != 0) throw std::runtime_error("resolving " + host + ": " + ::gai_strerror(rc));
      std::vector<std::string> addresses;
      for (addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
          addresses.emplace_back(text);
        }
      }
      ::freeaddrinfo(found);
      return addresses;
    });
  }

 private:
  tk::WorkerExecutor workers_{2};
};

void debug(const HostLookup& how, const std::string& line) {
  if (how.logger) how.logger->debug(line, std::current_exception());
}

}  // namespace

std::shared_ptr<HostResolver> HostResolver::system() {
  static auto* resolver = new std::shared_ptr<HostResolver>(std::make_shared<SystemHostResolver>());
  return *resolver;
}

bool isPrivateOrLoopback(const std::string& text) {
  const auto ip = utils::parseIpAddress(text);
  if (!ip) return true;
  const auto& b = ip->bytes;
  if (ip->version == 4) {
    return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 198 && (b[1] & 0xFE) == 18);
  }
  const bool unspecified = std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
  const bool loopback =
      std::all_of(b.begin(), b.end() - 1, [](auto x) { return x == 0; }) && b[15] == 1;
  return unspecified || loopback || (b[0] & 0xFE) == 0xFC ||
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::optional<std::string> publicAddressInDnsJson(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto list = answer.find("Answer");
  if (list == answer.end() || !list->is_array()) return std::nullopt;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto data = element.find("data");
    if (data == element.end() || !data->is_string()) continue;
    const std::string text(base::trim(data->get<std::string>()));
    if (utils::parseIpAddress(text) && !isPrivateOrLoopback(text)) return text;
  }
  return std::nullopt;
}

tk::Future<std::optional<std::string>> lookupPublicAddress(HostLookup how, std::string host) {
  if (host.empty()) co_return std::nullopt;
  if (utils::parseIpAddress(host)) {
    if (isPrivateOrLoopback(host)) co_return std::nullopt;
    co_return host;
  }
  try {
    const auto pending = how.resolver->resolve(host).timeout(how.systemLimit, how.clock);
    const std::vector<std::string> addresses = co_await pending;
    for (const auto& address : addresses) {
      if (!isPrivateOrLoopback(address)) co_return address;
    }
  } catch (...) {
    // Failed or too slow: the resolvers over HTTPS are asked instead.
    debug(how, "system dns lookup failed for [" + host + "]");
  }
  const std::string query = "?name=" + base::percentEncode(host) + "&type=A";
  for (std::size_t i = 0; i < how.dohResolvers.size(); ++i) {
    tk::http::Request options = how.request;
    options.validateStatus = [](int status) { return status < 500; };
    options.responseType = tk::http::ResponseType::text;
    std::string url = how.dohResolvers[i];
    if (i < 2) {
      url += "/resolve" + query;
    } else {
      url += "/dns-query" + query;
      options.headers.set("accept", "application/dns-json");
    }
    try {
      const auto pending = how.client.get(url, {.directOnly = true, .options = std::move(options)});
      const tk::http::Response response = co_await pending;
      if (!base::jsonNestingWithin(response.body)) continue;
      const json body = json::parse(response.body, nullptr, false);
      if (auto address = publicAddressInDnsJson(body)) {
        if (how.logger)
          how.logger->info("resolved [" + host + "] via http dns to [" + *address + "]");
        co_return address;
      }
    } catch (...) {
      // A failing resolver is passed over.
      debug(how, "http dns lookup failed for [" + host + "] via [" + url + "]");
    }
  }
  co_return std::nullopt;
}

}  // namespace app::core::net
