// The service addresses of the app by name: the build's defaults (app/endpoints.cmake), each
// replaceable at run time by the JSON object in the file named by the environment variable
// VEXLANE_ENDPOINTS (members named like the endpoints, string values; an unknown member or a value
// of another type is an error). Services take their addresses as constructor parameters; only the
// start-up composition reads `current()`. `setCurrent` runs once during start-up, before any
// reader, and in tests.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app::core::endpoints {

inline constexpr char kEnvironmentVariable[] = "VEXLANE_ENDPOINTS";

class Endpoints {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;

  // The addresses this build was made with.
  static Endpoints defaults();
  // `base` with the members of the JSON object `text` replacing its addresses.
  static std::expected<Endpoints, std::string> withOverrides(Endpoints base, std::string_view text);
  // The defaults, replaced by the file at `path` (read with a size limit).
  static std::expected<Endpoints, std::string> withFile(Endpoints base,
                                                        const std::filesystem::path& path);
  // The defaults, replaced by the file VEXLANE_ENDPOINTS names (unset or empty: the defaults).
  static std::expected<Endpoints, std::string> fromEnvironment();

  // The address of a known endpoint; an unknown name is a programming error (std::logic_error).
  const std::string& get(std::string_view name) const;
  const Table& all() const { return table_; }
  // When the account service's address is still the build's placeholder (a host under the
  // reserved ".example"), what to do about it, for the log; otherwise none.
  std::optional<std::string> placeholderNotice() const;

 private:
  explicit Endpoints(Table table) : table_(std::move(table)) {}
  Table table_;
};

// The process's endpoints: the defaults until start-up has loaded the environment's file.
const Endpoints& current();
void setCurrent(Endpoints endpoints);

}  // namespace app::core::endpoints
