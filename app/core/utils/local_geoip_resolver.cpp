#include "app/core/utils/local_geoip_resolver.h"

#include <maxminddb.h>

#include <string>

namespace app::core::utils {

struct LocalGeoIpResolver::Database {
  MMDB_s mmdb{};
  ~Database() { MMDB_close(&mmdb); }
};

namespace {

// Converts the entry list from `node` on into JSON and answers the first node after the value.
MMDB_entry_data_list_s* toJson(MMDB_entry_data_list_s* node, nlohmann::json& out) {
  if (!node) return nullptr;
  const MMDB_entry_data_s& d = node->entry_data;
  switch (d.type) {
    case MMDB_DATA_TYPE_MAP: {
      out = nlohmann::json::object();
      auto* next = node->next;
      for (std::uint32_t i = 0; i < d.data_size && next; ++i) {
        const std::string key(next->entry_data.utf8_string, next->entry_data.data_size);
        next = toJson(next->next, out[key]);
      }
      return next;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      out = nlohmann::json::array();
      auto* next = node->next;
      for (std::uint32_t i = 0; i < d.data_size && next; ++i) {
        nlohmann::json element;
        next = toJson(next, element);
        out.push_back(std::move(element));
      }
      return next;
    }
    case MMDB_DATA_TYPE_UTF8_STRING:
      out = std::string(d.utf8_string, d.data_size);
      break;
    case MMDB_DATA_TYPE_DOUBLE:
      out = d.double_value;
      break;
    case MMDB_DATA_TYPE_FLOAT:
      out = d.float_value;
      break;
    case MMDB_DATA_TYPE_UINT16:
      out = d.uint16;
      break;
    case MMDB_DATA_TYPE_UINT32:
      out = d.uint32;
      break;
    case MMDB_DATA_TYPE_INT32:
      out = d.int32;
      break;
    case MMDB_DATA_TYPE_UINT64:
      out = d.uint64;
      break;
    case MMDB_DATA_TYPE_BOOLEAN:
      out = d.boolean;
      break;
    case MMDB_DATA_TYPE_BYTES:
      out = nlohmann::json::binary({d.bytes, d.bytes + d.data_size});
      break;
    default:
      out = nullptr;
      break;  // uint128 and containers the format reserves
  }
  return node->next;
}

}  // namespace

LocalGeoIpResolver::LocalGeoIpResolver(assets::AssetBundle& bundle) : bundle_(bundle) {}
LocalGeoIpResolver::~LocalGeoIpResolver() = default;

LocalGeoIpResolver& LocalGeoIpResolver::shared() {
  static auto* resolver = new LocalGeoIpResolver(assets::AssetBundle::main());
  return *resolver;
}

bool LocalGeoIpResolver::ensureDb() {
  if (db_) return true;
  try {
    // The database is mapped into memory whole; the reader opens files only.
    const auto file = bundle_.path(kAsset);
    auto db = std::make_unique<Database>();
    if (MMDB_open(file.c_str(), MMDB_MODE_MMAP, &db->mmdb) != MMDB_SUCCESS) return false;
    db_ = std::move(db);
    return true;
  } catch (...) {
    return false;
  }
}

tk::Future<std::optional<nlohmann::json>> LocalGeoIpResolver::lookup(std::string_view address) {
  using Result = std::optional<nlohmann::json>;
  if (!ensureDb()) return tk::makeValueFuture<Result>(std::nullopt);
  const std::string text(address);
  int gaiError = 0;
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_string(&db_->mmdb, text.c_str(), &gaiError, &mmdbError);
  if (gaiError != 0 || mmdbError != MMDB_SUCCESS || !found.found_entry) {
    return tk::makeValueFuture<Result>(std::nullopt);
  }
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&found.entry, &list) != MMDB_SUCCESS) {
    MMDB_free_entry_data_list(list);
    return tk::makeValueFuture<Result>(std::nullopt);
  }
  nlohmann::json record;
  toJson(list, record);
  MMDB_free_entry_data_list(list);
  if (!record.is_object()) return tk::makeValueFuture<Result>(std::nullopt);
  return tk::makeValueFuture<Result>(std::move(record));
}

}  // namespace app::core::utils
