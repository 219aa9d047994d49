// The records of the account page's data: the signed-in user's orders, one page at a time with a
// keyset cursor, and the service's advertisements. Immutable values read from the client API's
// payloads by the `from` readers; a malformed list or an impossible time throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/features/auth/model/client_user.h"

namespace app::features::auth {

struct ClientOrdersCursor {
  std::optional<std::int64_t> lastCreateTime;
  std::optional<std::int64_t> lastId;
  bool operator==(const ClientOrdersCursor&) const = default;
};

struct ClientOrder {
  std::int64_t id = -1;
  std::string name;
  double price = 0;
  std::string status;
  std::optional<Time> created;
  std::optional<Time> updated;
  bool operator==(const ClientOrder&) const = default;
  static ClientOrder from(const nlohmann::json& json);
};

struct ClientOrdersPage {
  std::vector<ClientOrder> orders;
  bool hasMore = false;
  std::optional<ClientOrdersCursor> nextCursor;
  static ClientOrdersPage from(const nlohmann::json& payload);
};

struct ClientAdvertisement {
  std::string title;
  std::string intro;
  std::string image;  // an absolute URL
  std::optional<std::string> id;
  std::optional<Time> updated;
  std::optional<std::string> localImagePath;  // set by the image cache
  bool operator==(const ClientAdvertisement&) const = default;
  static ClientAdvertisement from(const nlohmann::json& json);
};

// The advertisements of a payload whose image is not empty, in the server's order.
std::vector<ClientAdvertisement> readAdvertisements(const nlohmann::json& payload);

// An envelope failure of the account calls: the server's code, "client.apiError" without one.
class ClientAccountApiException : public std::runtime_error {
 public:
  explicit ClientAccountApiException(std::string code)
      : std::runtime_error(code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Reading rules of these payloads.
std::optional<std::int64_t> parseAccountInt(const nlohmann::json& value);
double parseAccountPrice(const nlohmann::json& value);
// Seconds since the epoch (an integer above 0, or any integer text), or an ISO-8601 text.
std::optional<Time> parseAccountTimestamp(const nlohmann::json& value);

}  // namespace app::features::auth
