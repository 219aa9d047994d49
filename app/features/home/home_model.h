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
inline constexpr char kDisableExperimentalNoticeKey[] = "disable_experimental_feature_notice";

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

// The normal body's layout by the available height.
struct HomeBodyLayout {
  bool compact = false;  // below 620 px: fixed gaps and a scrolling column
  int topGap = 0;
  bool operator==(const HomeBodyLayout&) const = default;
};
HomeBodyLayout homeBodyLayout(int height);
// Two columns of panels from 480 px.
inline bool twoPanelColumns(int width) { return width >= 480; }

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
