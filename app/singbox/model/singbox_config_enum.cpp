#include "app/singbox/model/singbox_config_enum.h"

#include "app/core/localization/translated_text.h"

namespace app::singbox {
std::string presentShort(ServiceMode mode, const core::localization::Translations& t) {
  return core::localization::translatedText(
      t, "config.shortServiceModes." + std::string(core::model::enumName(mode)));
}

std::string describe(ServiceMode mode, const core::localization::Translations& t) {
  return core::localization::translatedText(
      t, "config.serviceModes." + std::string(core::model::enumName(mode)));
}

std::string present(IPv6Mode mode, const core::localization::Translations& t) {
  return core::localization::translatedText(
      t, "config.ipv6Modes." + std::string(core::model::enumName(mode)));
}

}  // namespace app::singbox
