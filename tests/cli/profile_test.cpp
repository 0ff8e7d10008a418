// torvik profile: the settings with their meaning, defaults and rules; set
// refuses what the driver's loading rules would not keep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_fixture.hpp"
#include "driver/setting_names.hpp"
#include "driver/settings_table.hpp"
#include "link/request.hpp"

namespace torvik::testing {
namespace {

// Drives torvik profile through set, unset, get, show and path, and holds the results against the
// driver's own settings table. The commands work on the file at profile_, which a test fills with
// WriteProfile or lets set create; the outcome is read from the output, the exit status, the
// file's text or its owner. No simulator is started, since none of these commands needs a mount. A
// value the rules refuse ends with status 4, an unknown setting name with 2.
class CliProfile : public CliTest {
 protected:
  // Copies the file whole, white space and line ends included, so comparing two results finds any
  // change to the text. A file that cannot be opened gives an empty string.
  std::string FileText() {
    std::ifstream in(profile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(CliProfile, SetRefusesAnInvalidAddressWithTheRuleAndLeavesTheFile) {
  WriteProfile({{"IP Address", "10.0.0.4"}});
  // Taken after the profile is written and before the command runs, so the later comparison covers
  // just what the refused set did.
  const std::string before = FileText();
  // 256 is one past the largest number a part may have. The name is typed as ip-address, yet the
  // message must use the table's spelling, IP Address.
  const RunResult result = Torvik({"profile", "set", "ip-address", "192.168.0.256"});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.err.find("IP Address must be a dotted address of four numbers from 0 to 255"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(FileText(), before);
}

TEST_F(CliProfile, SetGetAndUnsetRoundTrip) {
  // The three spellings in this test must reach one setting: case, spaces and hyphens do not count
  // in a name.
  ASSERT_EQ(Torvik({"profile", "set", "Polling Interval", "12"}).status, 0);
  EXPECT_EQ(Torvik({"profile", "get", "pollinginterval"}).out, "12\n");
  ASSERT_EQ(Torvik({"profile", "unset", "POLLING-INTERVAL"}).status, 0);
  // After unset, get does not fail but answers with the default, 5.
  EXPECT_EQ(Torvik({"profile", "get", "Polling Interval"}).out, "5\n");
  const RunResult unknown = Torvik({"profile", "get", "Pollinginterwal"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("Did you mean Polling Interval"), std::string::npos) << unknown.err;
}

// The command line's verdict is the table's, and the table's numbers are
// the driver's loading rules.
TEST_F(CliProfile, SystemNamesTheServiceProfileWhateverProfileSays) {
  // The option is tried before and after the subcommand, because its place must not matter.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"profile", "--system", "path"}, {"profile", "path", "--system"}}) {
    const RunResult result = Torvik(words);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "/var/lib/torvik/profile.toml\n");
  }
}

// Run as root on a folder another user owns, as an administrator sets the
// service's controller: the profile and its lock stayed root's, 0600, and
// the service could neither read the profile nor lock it to save a setting.
TEST_F(CliProfile, RootWritingAnotherUsersProfileLeavesItTheirs) {
  // Giving files to another user takes root's rights, so without them the test is skipped instead
  // of failing at the first chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"profile", "set", "ip-address", "192.168.1.30"},
        {"profile", "unset", "ip-address"}}) {
    // An existing profile is handed to root first, so the command has to give it back to the
    // folder's owner; merely keeping the owner it found would fail. The guard is needed because
    // chown on a missing path would end the test.
    if (std::filesystem::exists(profile_)) {
      ASSERT_EQ(::chown(profile_.c_str(), 0, 0), 0);
    }
    const RunResult result = Torvik(words);
    ASSERT_EQ(result.status, 0) << result.err;
    // The lock file is checked too and must still be there once the command has ended, as stat
    // fails on a missing file.
    for (const std::string& file : {profile_, profile_ + ".lock"}) {
      struct stat own {};
      ASSERT_EQ(::stat(file.c_str(), &own), 0) << file;
      EXPECT_EQ(own.st_uid, kNobody) << file << " after " << words[1];
      EXPECT_EQ(own.st_gid, kNobody) << file << " after " << words[1];
    }
  }
}

TEST_F(CliProfile, SetAcceptsWhatTheDriverKeepsAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  // Several limits are pinned from both sides: Polling Interval takes 1 and 60 but neither 0 nor
  // 61, and Port takes 65535 but neither 0 nor 65536. Zero is not refused everywhere: Log Files
  // Kept accepts it, Log File Size does not.
  const Case cases[] = {
      {"Polling Interval", "1", true},
      {"Polling Interval", "60", true},
      {"Polling Interval", "0", false},
      {"Polling Interval", "61", false},
      {"Polling Interval", "abc", false},
      {"Port", "65535", true},
      {"Port", "0", false},
      {"Port", "65536", false},
      {"Request Timeout", "100", true},
      {"Request Timeout", "99", false},
      {"GuideRate", "9", true},
      {"GuideRate", "40000", false},
      {"Scrambler Key", "Abcdefg1", true},
      {"Scrambler Key", "short", false},
      {"Log File Size", "1", true},
      {"Log File Size", "0", false},
      {"Log File Size", "4194305", false},
      {"Log Files Kept", "0", true},
      {"Log Files Kept", "100", false},
      {"IP Address", "0.0.0.0", true},
      {"IP Address", "192.168..10", false},
      {"Debug", "anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value);
    const RunResult result = Torvik({"profile", "set", c.name, c.value});
    EXPECT_EQ(result.status, c.accepted ? 0 : 4) << result.err;
    const auto& setting = driver::settings::Setting(c.name);
    // CheckSetting returns a value when it refuses and nothing when it accepts, hence the
    // negation. For Polling Interval 61 it holds a value, accepted is false and the command must
    // have exited with 4, so table and command line are compared on the same row.
    EXPECT_EQ(!driver::settings::CheckSetting(setting, c.value).has_value(), c.accepted);
  }
}

// The table said 10000 after the link's default became 3000, so `profile
// show` told users a default the driver does not use.
TEST(CliProfileDefaults, RequestTimeoutDefaultShownIsTheOneTheLinkUses) {
  const driver::settings::SettingInfo* setting =
      driver::settings::FindSetting(driver::settings::kRequestTimeout);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(setting, nullptr);
  // The table keeps its default as text, so the link's duration is turned into its bare count,
  // without a unit, before the two are compared.
  EXPECT_EQ(setting->default_text, std::to_string(link::kDefaultRequestTimeout.count()));
}

TEST_F(CliProfile, ShowListsEverySettingWithDefaultAndRule) {
  // Only Port is stored, and with a value other than its default, so that Value and Default cannot
  // be mistaken for each other below.
  WriteProfile({{"Port", "8080"}});
  const RunResult result = Torvik({"profile", "show", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto json = boost::json::parse(result.out).as_array();
  // Settings absent from the file must be listed as well, so the count is that of the table and
  // not of the profile.
  EXPECT_EQ(json.size(), driver::settings::SettingTable().size());
  bool port_seen = false;
  for (const auto& item : json) {
    const auto& object = item.as_object();
    EXPECT_FALSE(object.at("Meaning").as_string().empty());
    EXPECT_FALSE(object.at("Valid").as_string().empty());
    if (object.at("Name").as_string() == "Port") {
      port_seen = true;
      // Values are strings in this JSON, even for settings that hold numbers.
      EXPECT_EQ(object.at("Value").as_string(), "8080");
      EXPECT_EQ(object.at("Default").as_string(), "80");
    }
  }
  // Without this, a listing that lacked Port would pass, since the checks on its value and default
  // would never run.
  EXPECT_TRUE(port_seen);
  EXPECT_EQ(Torvik({"profile", "path"}).out, profile_ + "\n");
}

}  // namespace
}  // namespace torvik::testing
