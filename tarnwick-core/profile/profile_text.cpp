#include "tarnwick-core/profile/profile_text.h"

#include "tarnwick-core/core_msg_options/text_format.h"

namespace tarnwick::profile {

std::string ToText(const ProfileEntity* profile) {
  if (profile == nullptr) return "<nil>";
  const ProfileEntity& p = *profile;
  core_msg_options::TextFormat out;
  out.text("id", p.Id);
  out.text("name", p.name);
  out.text("url", p.url);
  out.number("last_update", p.last_update);
  if (p.options) {
    out.beginMessage("options");
    out.number("update_interval", p.options->update_interval);
    out.endMessage();
  }
  if (p.sub_info) {
    const SubscriptionInfo& s = *p.sub_info;
    out.beginMessage("sub_info");
    out.number("upload", s.upload);
    out.number("download", s.download);
    out.number("total", s.total);
    out.number("expire", s.expire);
    out.text("web_page_url", s.web_page_url);
    out.text("support_url", s.support_url);
    out.endMessage();
  }
  out.beginMessage("override_core_options");
  core_msg_options::WriteText(out, p.override_core_options);
  out.endMessage();
  return out.str();
}

}  // namespace tarnwick::profile
