#include "platform/profile_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/com_error.hpp"
#include "platform/log.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store_fixture.hpp"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

TEST_F(ProfileStoreTest, RoundTripKeepsEveryByteOfAValue) {
  ProfileStore store(file());
  const std::vector<std::string> values = {
      "169.254.1.1",   "",          "brisket ",        " leading",        "a\"quote\\back",
      "line\r\nbreak", "tab\there", "[not a section]", "# not a comment", "caf\xc3\xa9"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    store.Write("Telescope/Torvik.Telescope/Settings", "v" + std::to_string(i), values[i]);
  }
  ProfileStore again(file());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(again.Read("Telescope/Torvik.Telescope/Settings", "v" + std::to_string(i)),
              values[i]);
  }
  EXPECT_EQ(again.Read("Telescope/Torvik.Telescope/Settings", "absent"), std::nullopt);
  EXPECT_EQ(again.Read("Telescope/Other", "v0"), std::nullopt);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ProfileStoreTest, FileIsHumanReadable) {
  Profile profile{ProfileStore(file())};
  profile.Register("Torvik.Telescope", "Torvik Mount");
  profile.WriteValue("Torvik.Telescope", "IP Address", "192.168.0.10", "Settings");
  const std::string text = ReadRaw();
  EXPECT_NE(text.find("[\"Telescope/Torvik.Telescope\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"IP Address\" = \"192.168.0.10\""), std::string::npos) << text;
}

TEST_F(ProfileStoreTest, ProfileObjectKeysByDeviceTypeProgIdSubKeyAndName) {
  Profile profile{ProfileStore(file())};
  profile.SetDeviceType("Telescope");
  EXPECT_FALSE(profile.IsRegistered("Torvik.Telescope"));
  profile.Register("Torvik.Telescope", "Torvik Mount");
  profile.Register("Torvik.Telescope", "Torvik Mount");  // repeating is harmless
  EXPECT_TRUE(profile.IsRegistered("Torvik.Telescope"));
  profile.WriteValue("Torvik.Telescope", "DriverVersion", "4.4.0");
  profile.WriteValue("Torvik.Telescope", "GuideRate", "3", "Settings");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "DriverVersion"), "4.4.0");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "DriverVersion", "Settings"), "");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "GuideRate", "Settings"), "3");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "Debug", "Settings"), "");
  EXPECT_EQ(profile.GetValue("Other.Telescope", "GuideRate", "Settings"), "");

  profile.SetDeviceType("Focuser");
  EXPECT_FALSE(profile.IsRegistered("Torvik.Telescope"));
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "GuideRate", "Settings"), "");
}

TEST_F(ProfileStoreTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ProfileStore store(file());
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        try {
          store.Write("Telescope/Torvik.Telescope/Settings",
                      "w" + std::to_string(w) + "-" + std::to_string(i), std::to_string(i));
        } catch (...) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto all = ProfileStore(file()).ReadAll();
  ASSERT_TRUE(all.contains("Telescope/Torvik.Telescope/Settings"));
  EXPECT_EQ(all.at("Telescope/Torvik.Telescope/Settings").size(),
            static_cast<std::size_t>(kWriters * kValuesEach));
  EXPECT_TRUE(log_.empty());
}

TEST_F(ProfileStoreTest, FileOfTheWrongShapeReadsAsEmpty) {
  for (const std::string text : {"\x01\x02\x03 binary", "key = 5\n[[\"array\"]]\n", "= \"\"\n"}) {
    WriteRaw(text);
    EXPECT_EQ(ProfileStore(file()).Read("key", "x"), std::nullopt);
  }
}

TEST_F(ProfileStoreTest, WriteThatCannotLandThrowsAndKeepsTheOldFile) {
  ProfileStore store(file());
  store.Write("S", "kept", "yes");
  const std::string before = ReadRaw();
  fs::path unwritable;
  if (::geteuid() == 0) {
    // Root writes through permission bits, but not into /proc.
    unwritable = "/proc/self/torvik-profile/profile.toml";
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    unwritable = file();
  }
  ProfileStore blocked(unwritable);
  try {
    blocked.Write("S", "new", "value");
    FAIL() << "the write reported success";
  } catch (const automation::ComError& e) {
    EXPECT_EQ(e.hresult(), automation::RuntimeHResult(75));
  }
  EXPECT_EQ(ReadRaw(), before);
  EXPECT_EQ(ProfileStore(file()).Read("S", "kept"), "yes");
}

TEST_F(ProfileStoreTest, MissingFileIsEmptyWithoutComplaint) {
  EXPECT_EQ(ProfileStore(file()).Read("S", "x"), std::nullopt);
  EXPECT_TRUE(log_.empty());
}

TEST(ProfileStorePath, EnvironmentOverridesAndActivePathFollowsTheOption) {
  ::setenv("TORVIK_PROFILE", "/tmp/elsewhere/profile.toml", 1);
  EXPECT_EQ(ProfileStore::DefaultPath(), fs::path("/tmp/elsewhere/profile.toml"));
  ::unsetenv("TORVIK_PROFILE");
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(ProfileStore::DefaultPath(), fs::path("/tmp/xdg/torvik/profile.toml"));
  ProfileStore::SetActivePath("/tmp/option/profile.toml");
  EXPECT_EQ(ProfileStore::ActivePath(), fs::path("/tmp/option/profile.toml"));
  ProfileStore::SetActivePath({});
  EXPECT_EQ(ProfileStore::ActivePath(), fs::path("/tmp/xdg/torvik/profile.toml"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace torvik::platform
