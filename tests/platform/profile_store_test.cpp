/*
 * Runs the profile store and the Profile object on real files: values that are awkward to quote,
 * several processes writing at once, content that cannot be read, writes that cannot land, and the
 * choice of the file's path. Fixture tests each get a folder of their own and a captured log, so
 * they can also demand that nothing was logged. Several of them read back through a second store
 * on the same path, so the result does not hang on the object that wrote it. The path test works
 * on environment variables and a static setting instead, and its steps depend on their order.
 */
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

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("torvik-profile-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder is removed and not made again, so a test begins with neither file nor folder.
    fs::remove_all(dir_);
    previous_sink_ = SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is put back before the fixture is destroyed.
    SetLogSink(previous_sink_);
    std::error_code ec;
    // Gives back the write permission that a test may have taken away; without it the files in the
    // folder could not be deleted.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "profile.toml"; }
  void WriteRaw(const std::string& text) {
    fs::create_directories(dir_);
    // Binary mode keeps line ends and control bytes as the test spelled them.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string ReadRaw() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  std::vector<std::string> log_;
  LogSink previous_sink_;
};

// The values are ones a careless writer would spoil: blanks at either end, quotes and backslashes,
// a CR LF pair, and text that looks like a TOML header or comment.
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
  // An absent name is nullopt, which callers can tell from the empty string stored as v1.
  EXPECT_EQ(again.Read("Telescope/Torvik.Telescope/Settings", "absent"), std::nullopt);
  EXPECT_EQ(again.Read("Telescope/Other", "v0"), std::nullopt);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ProfileStoreTest, FileIsHumanReadable) {
  // No device type is set here, yet the section below starts with "Telescope/": that is the type a
  // new Profile begins with.
  Profile profile{ProfileStore(file())};
  profile.Register("Torvik.Telescope", "Torvik Mount");
  profile.WriteValue("Torvik.Telescope", "IP Address", "192.168.0.10", "Settings");
  const std::string text = ReadRaw();
  // The dot and the slash have to stay inside quotes, since a bare dot in a TOML header would
  // split the name into nested tables.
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
  // A value written without a sub key is not found under "Settings"; there is no falling back from
  // one to the other. Here a missing value is "", where the store itself gives nullopt.
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "DriverVersion", "Settings"), "");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "GuideRate", "Settings"), "3");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "Debug", "Settings"), "");
  EXPECT_EQ(profile.GetValue("Other.Telescope", "GuideRate", "Settings"), "");

  // The device type is the first part of the key, so the same ProgID under another type is neither
  // registered nor holds any values.
  profile.SetDeviceType("Focuser");
  EXPECT_FALSE(profile.IsRegistered("Torvik.Telescope"));
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "GuideRate", "Settings"), "");
}

// Every writer uses names of its own, w0-0 to w3-24, so 4 * 25 = 100 values must be there at the
// end. A store that saved from an outdated reading would drop what another process had added in
// between.
TEST_F(ProfileStoreTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child is a copy of the test program, so it reports by exit code and leaves through
    // _exit, which keeps it from running the remaining tests and the fixture's TearDown.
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
  // Covers the parent's reading only; lines logged in a child went to that child's copy of log_.
  EXPECT_TRUE(log_.empty());
}

TEST_F(ProfileStoreTest, DamagedFileReadsAsEmptyAndIsKeptBeforeTheNextWrite) {
  const std::string damaged = "[\"Telescope/Torvik.Telescope/Settings\"]\n\"IP Address\" = \"10.0";
  WriteRaw(damaged);
  ProfileStore store(file());
  EXPECT_EQ(store.Read("Telescope/Torvik.Telescope/Settings", "IP Address"), std::nullopt);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.front().find("damaged"), std::string::npos) << log_.front();

  store.Write("Telescope/Torvik.Telescope/Settings", "GuideRate", "2");
  EXPECT_EQ(store.Read("Telescope/Torvik.Telescope/Settings", "GuideRate"), "2");
  std::ifstream backup(file().string() + ".damaged", std::ios::binary);
  ASSERT_TRUE(backup) << "no backup of the damaged file";
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), damaged);
}

// In the second text "key" does exist, but as a number and not as a section, so looking up a name
// in it must give nullopt and not throw.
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
    // Reading and entering stay allowed, so the old file can still be compared below, but no entry
    // in the folder can be created or renamed.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    unwritable = file();
  }
  // A store of its own, because for root the blocked path is a different file.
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

// No file is the normal state before the first write, so it must not be logged as damage.
TEST_F(ProfileStoreTest, MissingFileIsEmptyWithoutComplaint) {
  EXPECT_EQ(ProfileStore(file()).Read("S", "x"), std::nullopt);
  EXPECT_TRUE(log_.empty());
}

// TORVIK_PROFILE names the file itself, while XDG_CONFIG_HOME names a folder to which
// torvik/profile.toml is added.
TEST(ProfileStorePath, EnvironmentOverridesAndActivePathFollowsTheOption) {
  ::setenv("TORVIK_PROFILE", "/tmp/elsewhere/profile.toml", 1);
  EXPECT_EQ(ProfileStore::DefaultPath(), fs::path("/tmp/elsewhere/profile.toml"));
  ::unsetenv("TORVIK_PROFILE");
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ(ProfileStore::DefaultPath(), fs::path("/tmp/xdg/torvik/profile.toml"));
  ProfileStore::SetActivePath("/tmp/option/profile.toml");
  EXPECT_EQ(ProfileStore::ActivePath(), fs::path("/tmp/option/profile.toml"));
  // An empty path withdraws the option, so the active path follows the environment again. This
  // also keeps the setting from reaching later tests in the same process.
  ProfileStore::SetActivePath({});
  EXPECT_EQ(ProfileStore::ActivePath(), fs::path("/tmp/xdg/torvik/profile.toml"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace torvik::platform
