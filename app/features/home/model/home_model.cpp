#include "app/features/home/model/home_model.h"

#include <glibmm/markup.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include "app/utils/uri.h"

namespace app::features::home {

ConnectionButtonModel connectionButtonModel(const connection::ConnectionState& state, bool locked,
                                            std::optional<bool> entryAllowed,
                                            const core::localization::Translations& t) {
  ConnectionButtonModel m;
  const bool mayConnect = !locked && entryAllowed.value_or(false);
  if (state.isLoading()) return m;
  const connection::ConnectionStatus* found = connection::connectionStatusOf(state);
  if (found == nullptr) {
    // A failed operation: the button connects again.
    m.tap = ButtonTap::connect;
    m.enabled = mayConnect;
    return m;
  }
  const auto& status = *found;
  m.label = status.present(t);
  m.glow = ButtonGlow::idle;
  switch (status.kind()) {
    case connection::ConnectionStatus::Kind::disconnected:
      m.tap = ButtonTap::connect;
      m.enabled = mayConnect;
      break;
    case connection::ConnectionStatus::Kind::connected:
      m.tap = ButtonTap::disconnect;
      m.enabled = !locked;
      m.glow = ButtonGlow::active;
      m.image = kConnectImage;
      break;
    case connection::ConnectionStatus::Kind::connecting:
    case connection::ConnectionStatus::Kind::disconnecting:
      break;
  }
  return m;
}

HomeBodyLayout homeBodyLayout(int height) {
  if (height < 620) return {true, 48};
  return {false, std::clamp(static_cast<int>(height * 0.26), 32, 180)};
}

SubscriptionSummary subscriptionSummary(const profile::SubscriptionInfo& info,
                                        std::chrono::system_clock::time_point now,
                                        const core::localization::Translations& t) {
  const auto& sub = t.profile().subscription();
  if (info.isExpired(now)) return {sub.expired(), true};
  // No allowance (total 0) is unlimited, however much was used.
  if (info.total >= 1 && info.ratio() >= 1) return {sub.noTraffic(), true};
  const auto remaining = info.remaining(now);
  const auto days = std::chrono::duration_cast<std::chrono::days>(remaining).count();
  if (days > 365) return {sub.remainingDuration("infinity"), false};
  if (std::chrono::duration_cast<std::chrono::hours>(remaining).count() >= 24) {
    return {sub.remainingDuration(days), false};
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(remaining).count();
  char hours[32];
  std::snprintf(hours, sizeof hours, "%.1f", static_cast<double>(minutes) / 60.0);
  return {sub.remainingDurationHours(std::string(hours)), false};
}

std::vector<TextPiece> markdownLinkPieces(const std::string& text) {
  static const std::regex pattern(R"(\[([^\]]+)\]\(([^)]+)\))");
  std::vector<TextPiece> pieces;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const auto start = static_cast<std::size_t>(m.position(0));
    if (start > last) pieces.push_back({text.substr(last, start - last), std::nullopt});
    const std::string target = m.str(2);
    auto uri = utils::parseUri(target);
    if (uri) {
      pieces.push_back({m.str(1), target});
    } else {
      pieces.push_back({m.str(0), std::nullopt});
    }
    last = start + static_cast<std::size_t>(m.length(0));
  }
  if (last < text.size()) pieces.push_back({text.substr(last), std::nullopt});
  return pieces;
}

std::string linkedMarkup(const std::string& text) {
  std::string out;
  for (const auto& piece : markdownLinkPieces(text)) {
    if (piece.uri) {
      out += "<a href=\"" + Glib::Markup::escape_text(*piece.uri) + "\">" +
             Glib::Markup::escape_text(piece.text) + "</a>";
    } else {
      out += Glib::Markup::escape_text(piece.text);
    }
  }
  return out;
}

namespace {

double easeInOut(double x) { return x < 0.5 ? 2 * x * x : 1 - std::pow(-2 * x + 2, 2) / 2; }
// The x in 0..1 where the curve reaches y.
double easeInOutInverse(double y) {
  return y < 0.5 ? std::sqrt(y / 2) : 1 - std::sqrt(2 * (1 - y)) / 2;
}
// Where the drawn step changes from k to k + 1 on the rise (and back on the fall).
double stepBoundary(int k) { return (k + 0.5) / (kPulseSteps - 1); }
// 0..2: rising up to 1, falling after.
double pulsePhase(double elapsedMs) {
  const double phase = std::fmod(elapsedMs, 2 * kPulsePeriodMs) / kPulsePeriodMs;
  return phase < 0 ? phase + 2 : phase;
}

}  // namespace

double pulseValue(double elapsedMs) {
  const double phase = pulsePhase(elapsedMs);
  return easeInOut(phase <= 1 ? phase : 2 - phase);
}

int pulseStep(double elapsedMs) {
  return static_cast<int>(std::lround(pulseValue(elapsedMs) * (kPulseSteps - 1)));
}

double msUntilNextPulseStep(double elapsedMs) {
  const double phase = pulsePhase(elapsedMs);
  const int step = pulseStep(elapsedMs);
  constexpr int kTop = kPulseSteps - 1;
  double target;
  if (phase < 1) {
    target = step < kTop ? easeInOutInverse(stepBoundary(step))
                         : 2 - easeInOutInverse(stepBoundary(kTop - 1));
  } else {
    target = step > 0 ? 2 - easeInOutInverse(stepBoundary(step - 1))
                      : 2 + easeInOutInverse(stepBoundary(0));
  }
  return std::max(0.0, (target - phase) * kPulsePeriodMs);
}

ButtonPulseLook buttonPulseLook(double v, bool enabled) {
  return {.scale = enabled ? 1 + 0.06 * v : 0.88,
          .spread = 2 + 3 * v,
          .blur = 16 + 12 * v,
          .opacity = 0.35 + 0.25 * v};
}

}  // namespace app::features::home
