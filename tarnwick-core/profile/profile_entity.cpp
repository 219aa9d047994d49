#include "tarnwick-core/profile/profile_entity.h"

namespace tarnwick::profile {
namespace {

using Json = nlohmann::json;

template <class T>
void readIf(const Json& j, const char* key, T& out) {
  if (j.contains(key)) j.at(key).get_to(out);
}

}  // namespace

void to_json(Json& j, const ProfileEntity& v) {
  j = Json::object();
  if (!v.Id.empty()) j["id"] = v.Id;
  if (!v.name.empty()) j["name"] = v.name;
  if (!v.url.empty()) j["url"] = v.url;
  if (v.last_update != 0) j["last_update"] = v.last_update;
  if (v.options) j["options"] = Json{{"update_interval", v.options->update_interval}};
  if (v.sub_info) {
    const auto& s = *v.sub_info;
    j["sub_info"] = Json{
        {"upload", s.upload}, {"download", s.download},         {"total", s.total},
        {"expire", s.expire}, {"web_page_url", s.web_page_url}, {"support_url", s.support_url}};
  }
  j["override_core_options"] = v.override_core_options;
}

void from_json(const Json& j, ProfileEntity& v) {
  if (!j.is_object()) throw std::runtime_error("stored profile: expected an object");
  v = ProfileEntity{};
  readIf(j, "id", v.Id);
  readIf(j, "name", v.name);
  readIf(j, "url", v.url);
  readIf(j, "last_update", v.last_update);
  if (j.contains("options")) {
    ProfileOptions o;
    readIf(j.at("options"), "update_interval", o.update_interval);
    v.options = o;
  }
  if (j.contains("sub_info")) {
    const Json& s = j.at("sub_info");
    SubscriptionInfo info;
    readIf(s, "upload", info.upload);
    readIf(s, "download", info.download);
    readIf(s, "total", info.total);
    readIf(s, "expire", info.expire);
    readIf(s, "web_page_url", info.web_page_url);
    readIf(s, "support_url", info.support_url);
    v.sub_info = info;
  }
  if (j.contains("override_core_options")) {
    j.at("override_core_options").get_to(v.override_core_options);
  }
}

}  // namespace tarnwick::profile
