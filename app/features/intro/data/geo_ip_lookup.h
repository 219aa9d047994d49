// The country of the machine's public address, asked when the time zone names no country. The
// service's answer is the HTTP status and the text form of its "country_code" (empty when the
// member is missing); a request that fails (no answer within the time-out, a network error)
// fails the future. The seam lets a local geo-IP database answer instead of the service.
#pragma once

#include <string>

#include "app/core/http_client/dio_http_client.h"
#include "toolkit/async/future.h"

namespace app::features::intro {

struct GeoIpAnswer {
  int status = 0;
  std::string countryCode;
};

class GeoIpLookup {
 public:
  virtual ~GeoIpLookup() = default;
  virtual tk::Future<GeoIpAnswer> lookup() = 0;
};

// The public geo-IP service at `url`, through a client of its own: 2 s time-outs, a browser's
// user agent, the automatic route.
class GeoIpServiceLookup final : public GeoIpLookup {
 public:
  static constexpr tk::Duration kTimeout{2000};
  static constexpr char kUserAgent[] =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0";

  explicit GeoIpServiceLookup(std::string url, tk::Clock& clock = tk::Clock::system())
      : url_(std::move(url)), http_(kTimeout, kUserAgent, clock) {}
  // Follows the local proxy port, as the shared client does.
  void setProxyPort(int port) { http_.setProxyPort(port); }
  tk::Future<GeoIpAnswer> lookup() override;

 private:
  std::string url_;
  core::http_client::DioHttpClient http_;
};

}  // namespace app::features::intro
