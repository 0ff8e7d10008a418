// A profile of the test's own: a folder named after the test and the
// process, holding the profile file, with the driver pointed at a controller
// on loopback and its trace log kept in the same folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "driver/telescope.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"

namespace torvik::testing {

inline void WriteDriverSetting(const std::string& name, const std::string& value) {
  platform::Profile().WriteValue(driver::kProgId, name, value, "Settings");
}

inline std::string ReadDriverSetting(const std::string& name,
                                     const std::string& sub_key = "Settings") {
  return platform::Profile().GetValue(driver::kProgId, name, sub_key);
}

// Makes the folder afresh, makes its profile the active one, and returns it.
inline std::filesystem::path MakeTestProfile(std::string_view prefix,
                                             std::uint16_t controller_port) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()) +
                                                "-" + test->test_suite_name() + "-" + test->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  platform::ProfileStore::SetActivePath(dir / "profile.toml");
  WriteDriverSetting("IP Address", "127.0.0.1");
  WriteDriverSetting("Port", std::to_string(controller_port));
  WriteDriverSetting("Log File", (dir / "torvik.debug").string());
  return dir;
}

}  // namespace torvik::testing
