#include "app/features/config_option/notifier/config_option_notifier.h"

#include <chrono>

#include "base/nesting_limit.h"
#include "toolkit/jsonpath/json_path.h"

namespace app::features::config_option {
namespace {

// Changes closer together than this are one burst (a reset or an import writing every option):
// only the first is evaluated.
constexpr auto kEvaluationGap = std::chrono::milliseconds(100);

std::string errorText(const std::exception& e) { return e.what(); }

}  // namespace

tk::Future<bool> ConfigOptionNotifier::build() {
  ref().listen(ConfigOptions::singboxConfigOptions,
               [this](const SingboxConfigOption* previous, const SingboxConfigOption& next) {
                 evaluate(previous, next);
               });
  // Listening alone does not build the document, and an unbuilt one reports no changes.
  ref().read(ConfigOptions::singboxConfigOptions);
  return tk::makeValueFuture(false);
}

void ConfigOptionNotifier::evaluate(const SingboxConfigOption* previous,
                                    const SingboxConfigOption& next) {
  if (previous && *previous == next) return;
  auto& c = ref().container();
  auto source = c.read(appliedOptionsSourceProvider);
  if (!source || !source->connected()) return;
  auto applied = source->lastAppliedOption();
  if (!applied) return;
  const auto now = c.clock().now();
  if (lastEvaluation_ && now - *lastEvaluation_ <= kEvaluationGap) return;
  lastEvaluation_ = now;
  // The applied region may be the one derived from the server at connect, not the user's: it is
  // no change the user made, so it takes no part in the comparison.
  const bool changed =
      !(next.copyWith([&](SingboxConfigOption& o) { o.region = applied->region; }) == *applied);
  setState(tk::state::AsyncValue<bool>::data(changed));
}

tk::Future<void> ConfigOptionNotifier::resetOption() {
  auto& c = ref().container();
  for (const auto& [path, preference] : ConfigOptions::preferences()) preference->reset(c);
  ref().invalidateSelf();
  return tk::makeReadyFuture();
}

tk::Future<bool> ConfigOptionNotifier::exportJsonToClipboard(bool excludePrivate) {
  auto& c = ref().container();
  try {
    auto clipboard = c.read(optionsClipboardProvider);
    if (!clipboard) throw std::runtime_error("no clipboard");
    nlohmann::ordered_json document = c.read(ConfigOptions::singboxConfigOptions).toJson();
    if (excludePrivate) {
      for (const auto& path : ConfigOptions::privatePreferencesKeys()) {
        tk::jsonpath::JsonPath::fromDottedKey(path).removeFirst(document);
      }
    }
    clipboard->setText(document.dump(2));
    return tk::makeValueFuture(true);
  } catch (const std::exception&) {
    loggy().warning("error exporting config options to clipboard", std::current_exception());
    return tk::makeValueFuture(false);
  }
}

tk::Future<bool> ConfigOptionNotifier::importFromClipboard() {
  auto clipboard = ref().container().read(optionsClipboardProvider);
  if (!clipboard) {
    loggy().warning("error importing config options: no clipboard");
    return tk::makeValueFuture(false);
  }
  tk::Promise<bool> done;
  clipboard->readText([this, done](std::optional<std::string> text) {
    done.setValue(text ? importJson(*text) : false);
  });
  return done.future();
}

bool ConfigOptionNotifier::importJson(const std::string& text) {
  auto& c = ref().container();
  if (!base::jsonNestingWithin(text)) {
    loggy().warning("error importing config options from clipboard: " +
                    base::nestingTooDeepMessage());
    return false;
  }
  try {
    const auto document = nlohmann::json::parse(text);
    if (!document.is_object()) return true;
    for (const auto& [path, preference] : ConfigOptions::preferences()) {
      const auto* value = tk::jsonpath::JsonPath::fromDottedKey(path).first(document);
      if (value == nullptr || value->is_null()) continue;
      try {
        preference->updateRaw(c, *value);
      } catch (const std::exception& e) {
        loggy().debug("error updating [" + path + "]: " + errorText(e));
      }
    }
    return true;
  } catch (const std::exception&) {
    loggy().warning("error importing config options from clipboard", std::current_exception());
    return false;
  }
}

}  // namespace app::features::config_option
