// The UniqueID that Alpaca clients remember the telescope by. It is made
// once, from 122 random bits in the form of a UUID, and kept in the
// profile beside the driver's settings, so that it survives restarts and is
// the same whichever address a client finds the server on.
#pragma once

#include <string>
#include <string_view>

#include "platform/profile.hpp"

namespace torvik::alpaca {

inline constexpr std::string_view kUniqueIdValue = "Alpaca UniqueID";
inline constexpr std::string_view kSettingsKey = "Settings";

std::string NewUniqueId();
// The stored one, or a new one that is stored first.
// The UniqueID stored in the section of `sub_key` (a mount's), made and
// stored first when there is none.
std::string EnsureUniqueId(platform::Profile& profile, std::string_view prog_id,
                           std::string_view sub_key = kSettingsKey);

}  // namespace torvik::alpaca
