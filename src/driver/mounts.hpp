// The mounts a profile holds, and which of them a controller is. Mount 0
// lives in the section every profile had before there were more
// ("Settings"); mount N in "Settings N". A mount's identity (its settings,
// its Alpaca UniqueID, its name) follows its section, and a section is
// found by the controller it holds, so the order in which controllers are
// named never swaps two mounts' settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile.hpp"

namespace torvik::driver {

struct MountEntry {
  int mount = 0;
  std::string name;                   // the stored "Mount Name", or "" when it has none
  std::string address;                // the stored controller address, or ""
  std::optional<std::uint16_t> port;  // the stored port, when there is one
};

// The number of a "Settings N" sub-key (0 for "Settings"); nothing for any
// other sub-key, N must be written plainly (no sign, no leading zero).
std::optional<int> MountOfSubKey(std::string_view sub_key);

// Mount 0 and every mount with a section, by number.
std::vector<MountEntry> ListMounts(const platform::Profile& profile);

// A controller as given on a command line: ADDRESS or ADDRESS:PORT.
struct ControllerAddress {
  std::string address;
  std::optional<std::uint16_t> port;
  std::string Text() const;
};
// Throws std::invalid_argument, saying why, for what is not an IPv4
// address with an optional port from 1 to 65535.
ControllerAddress ParseControllerAddress(std::string_view text);

// The mount of each controller, in their order: the section that holds
// its address (and its port, when one is given); else a section that
// holds no controller yet, or a new one, into which its address and port
// are written so that the next run finds it there. Throws
// std::invalid_argument when a controller is named twice.
std::vector<int> MountsOfControllers(platform::Profile& profile,
                                     const std::vector<ControllerAddress>& controllers);

// The mount whose "Mount Name" is `name` (compared exactly); with no such
// mount, a new section with that name, claimed under the profile store's
// lock, so that processes asking at once for new names get one each. An
// empty name is mount 0. Throws ComError when the profile cannot be
// written.
int MountNamed(platform::Profile& profile, std::string_view name);

// What a mount is called where people see it: its stored name, or
// "Torvik Mount" for mount 0 and "Torvik Mount N" for mount N.
std::string MountDisplayName(const MountEntry& entry);

}  // namespace torvik::driver
