// What the home page draws, worked out without a display: the connection button's inputs from
// the connection state, the layout choices by the available height and width, the subscription
// summary line, and the markdown-style links of a text as escaped Pango markup.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::home {

inline constexpr int kConnectionButtonSize = 148;
inline constexpr char kConnectImage[] = "assets/images/connect.png";
inline constexpr char kDisconnectImage[] = "assets/images/disconnect.png";

enum class ButtonGlow { danger, idle, active };
// What a tap does: nothing, connect (after the experimental-feature check), or disconnect.
enum class ButtonTap { none, connect, disconnect };

struct ConnectionButtonModel {
  ButtonTap tap = ButtonTap::none;
  bool enabled = false;
  std::string label;
  ButtonGlow glow = ButtonGlow::danger;
  std::string image = kDisconnectImage;
  bool operator==(const ConnectionButtonModel&) const = default;
};

// `entryAllowed` is none while the entry check computes or when it failed.
ConnectionButtonModel connectionButtonModel(const connection::ConnectionState& state, bool locked,
                                            std::optional<bool> entryAllowed,
                                            const core::localization::Translations& t);

// The button's pulse: a value v that runs 0 to 1 and back over 2 x 1800 ms on an ease-in-out
// curve, drawn in `kPulseSteps` distinct looks (step = v rounded to the nearest ninth). Times are
// milliseconds since the pulse started.
inline constexpr double kPulsePeriodMs = 1800;
inline constexpr int kPulseSteps = 10;
double pulseValue(double elapsedMs);
int pulseStep(double elapsedMs);
// How long after `elapsedMs` the step first differs from `pulseStep(elapsedMs)`, so the pulse
// wakes only when there is something new to draw.
double msUntilNextPulseStep(double elapsedMs);
inline double pulseStepValue(int step) { return static_cast<double>(step) / (kPulseSteps - 1); }

// The look of the button at pulse value v: its scale and its glow, a shadow of the glow colour.
struct ButtonPulseLook {
  double scale = 1;
  double spread = 0, blur = 0, opacity = 0;
  // How far from the centre the glow reaches.
  double reach() const { return kConnectionButtonSize / 2.0 * scale + spread + blur / 2; }
};
ButtonPulseLook buttonPulseLook(double v, bool enabled);

// The normal body's layout by the available height.
struct HomeBodyLayout {
  bool compact = false;  // below 620 px: fixed gaps and a scrolling column
  int topGap = 0;
  bool operator==(const HomeBodyLayout&) const = default;
};
HomeBodyLayout homeBodyLayout(int height);
// Two columns of panels from 480 px, and from `twoColumnWidth`, the width two columns need.
inline bool twoPanelColumns(int width, int twoColumnWidth = 0) {
  return width >= 480 && width >= twoColumnWidth;
}

struct SubscriptionSummary {
  std::string text;
  bool error = false;  // drawn in the error colour
  bool operator==(const SubscriptionSummary&) const = default;
};
SubscriptionSummary subscriptionSummary(const profile::SubscriptionInfo& info,
                                        std::chrono::system_clock::time_point now,
                                        const core::localization::Translations& t);

// One piece of a text with markdown-style links: plain text, or a link's label and target.
struct TextPiece {
  std::string text;
  std::optional<std::string> uri;
  bool operator==(const TextPiece&) const = default;
};
// "[label](target)" becomes a link when the target parses as a URI; everything else stays text.
std::vector<TextPiece> markdownLinkPieces(const std::string& text);
// The pieces as Pango markup: every text escaped, links as <a href="...">.
std::string linkedMarkup(const std::string& text);

}  // namespace app::features::home
