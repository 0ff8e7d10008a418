// The process-wide state the driver itself keeps: the platform objects that
// every Telescope object in the process shares, and the settings that the
// latest creation or setup dialog decided. One object with one reset; the
// trace and error switches live in diag and the transfer state in link,
// and ResetProcessState resets those too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/profile.hpp"
#include "platform/util.hpp"

namespace torvik::driver {

class Telescope;

inline constexpr std::string_view kDefaultPlatformWebAddress = "https://ascom-standards.org/";
inline constexpr std::string_view kDefaultSupportEmail = "torvik-support@example.org";

struct ProcessState {
  std::shared_ptr<platform::Util> g_Util;
  std::shared_ptr<platform::Util2> g_Util2;
  std::shared_ptr<platform::Profile> g_Profile;
  std::int16_t g_ResetMount = 1;
  // Named in the boxes of a creation that finds no platform.
  std::string g_PlatformWebAddress{kDefaultPlatformWebAddress};
  // The driver whose setup dialog is open.
  Telescope* g_SetupDriver = nullptr;
};

ProcessState& Process();

// The driver's, diag's and link's process state as a new process has it.
// The driver's apartment runs one thing at a time, so nothing here is
// locked; a process that hosts the driver resets it only between objects.
void ResetProcessState();

}  // namespace torvik::driver
