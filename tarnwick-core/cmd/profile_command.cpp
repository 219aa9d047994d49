#include "tarnwick-core/cmd/profile_command.h"

#include <iostream>
#include <memory>

#include "base/log_text.h"
#include "tarnwick-core/hcommon/request.h"
#include "tarnwick-core/profile/profile_store.h"
#include "tarnwick-core/profile/profile_text.h"

namespace tarnwick::cmd {

void addProfileCommand(CLI::App& root, CliContext& ctx) {
  CLI::App* profile = root.add_subcommand("profile", "profile");
  auto url = std::make_shared<std::string>();
  profile->add_option("url", *url, "profile URL");
  ctx.onRun(profile, [url]() -> CommandStatus {
    if (url->empty()) return hcommon::fail("profile: the profile URL is missing");
    auto added = profile::AddByUrl(*url, "", false);
    std::string record = "<nil>";
    if (added) {
      // The URL may carry the subscription's token: it is printed masked.
      profile::ProfileEntity shown = *added;
      shown.url = hcommon::request::MaskUrl(shown.url);
      record = profile::ToText(&shown);
    }
    // One line: the record and the error quote the subscription.
    std::cout << "res=" << base::escapeLogText(record) << " Error! "
              << base::escapeLogText(added ? "<nil>" : added.error().message) << std::flush;
    if (!added) return std::unexpected(added.error());
    return {};
  });
}

}  // namespace tarnwick::cmd
