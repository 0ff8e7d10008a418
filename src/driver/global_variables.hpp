// The process-wide state that every Telescope object in the process shares:
// the platform objects, the transfer state of the one request that may run
// at a time, and the three settings that the latest creation or setup
// dialog decided. Plain variables, as the driver's apartment runs one thing
// at a time; nothing here is locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/profile.hpp"
#include "platform/util.hpp"

namespace torvik::driver {

class Telescope;

inline std::shared_ptr<platform::Util> g_Util;
inline std::shared_ptr<platform::Util2> g_Util2;
inline std::shared_ptr<platform::Profile> g_Profile;

// The transfer of the current request.
inline std::string g_InetData;
inline std::int16_t g_InetState = 0;
inline bool g_InetWait = false;

// Settings.
inline bool g_DebugOn = false;
inline std::int16_t g_ResetMount = 1;
inline std::int16_t g_SoftErrors = 0;
inline std::int16_t g_LogFile = 0;  // non-zero only while a trace line is written
inline std::filesystem::path g_LogFilePath;
inline std::string g_ScramblerKey;
inline std::int64_t g_RequestTimeoutMs = 10'000;

// Named in the boxes of a creation that finds no platform.
inline std::string g_PlatformWebAddress = "https://ascom-standards.org/";

// The driver whose setup dialog is open.
inline Telescope* g_SetupDriver = nullptr;

// Puts the process-wide state back as a new process has it (tests only).
void ResetProcessState();

}  // namespace torvik::driver
