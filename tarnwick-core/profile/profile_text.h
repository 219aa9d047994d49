// The one-line text form of a stored profile, as the command "profile" prints it: the
// protocol-buffer text format of the record (set fields in order, nested records in braces, the
// override options record always present), or "<nil>" when there is no profile.
#pragma once

#include <string>

#include "tarnwick-core/profile/profile_entity.h"

namespace tarnwick::profile {

std::string ToText(const ProfileEntity* profile);

}  // namespace tarnwick::profile
