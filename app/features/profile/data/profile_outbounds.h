// The outbounds of a profile that its user edits: every outbound of a configuration except the
// groups ("selector", "urltest"), the "dns" and "block" outbounds and the direct routes ("direct",
// "bypass", "direct-fragment"). `editorText` shows them as the editor's document; `mergeOutbounds`
// puts an edited list back into a stored configuration, keeping everything else of it (groups,
// DNS, route, the other outbounds in their places).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace app::features::profile {

bool isEditableOutbound(const nlohmann::ordered_json& outbound);

// {"outbounds": [the editable outbounds, compact]}; a text that is not JSON comes back unchanged,
// a JSON value without an "outbounds" list gives an empty list.
std::string editorText(std::string_view configuration);

// `stored` with its editable outbounds replaced by the outbounds of `edited` (an editor document):
// the edited ones take the places of the old editable ones in order, extra ones follow the last of
// those places (or the end), the rest of `stored` is kept. A stored text that is not a JSON object,
// or an edited document without an "outbounds" list, is an error.
std::expected<std::string, std::string> mergeOutbounds(std::string_view stored,
                                                       std::string_view edited);

}  // namespace app::features::profile
