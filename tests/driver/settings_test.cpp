// Loading and saving the settings, the address check and the address rules.
#include <fstream>
#include <iterator>

#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverSettings = DriverTest;

using driver::Telescope;

// Checks what a Telescope makes of the texts in its profile and of the values set on it
// afterwards. The path is mostly the same: SetSetting puts a text into the profile, Create or
// Connected builds an object that loads it, and the getters show the result, so an entry has to be
// in place before the object is created. Saving is checked the other way round, with GetSetting
// reading the profile after SaveSettings. The tests that connect also look at the journal of a
// simulator or at the timer period calls to see what the object did. One table goes straight to
// the static IsValidIP and needs no object.
struct LoadCase {
  const char* name;
  const char* text;  // nullptr: absent
  int expected;
};

TEST_F(DriverSettings, EachSixteenBitEntryLoadsByTheConversionRules) {
  // Text that is absent, empty, not a number or too large for 16 bits gives the entry's default:
  // 5, 0, 1 and 0 in the order of the groups. Halves round to the even neighbour, so "2.5" gives 2
  // and "3.5" gives 4. The polling interval also has to lie within 1 to 60, while the other
  // entries take values such as 9, 2 or -1 as they are.
  const LoadCase polling[] = {
      {"Polling Interval", nullptr, 5},
      {"Polling Interval", "", 5},
      {"Polling Interval", "0", 5},
      {"Polling Interval", "61", 5},
      {"Polling Interval", "200", 5},
      {"Polling Interval", "60", 60},
      {"Polling Interval", "1", 1},
      {"Polling Interval", "abc", 5},
      {"Polling Interval", "2.5", 2},
      {"Polling Interval", "3.5", 4},
      {"Polling Interval", "40000", 5},
      {"GuideRate", nullptr, 0},
      {"GuideRate", "", 0},
      {"GuideRate", "9", 9},
      {"GuideRate", "-1", -1},
      {"GuideRate", "x", 0},
      {"GuideRate", "99999", 0},
      {"ResetMount", nullptr, 1},
      {"ResetMount", "0", 0},
      {"ResetMount", "2", 2},
      {"ResetMount", "yes", 1},
      {"SoftErrors", nullptr, 0},
      {"SoftErrors", "1", 1},
      {"SoftErrors", "1e9", 0},
      {"SoftErrors", "-1", -1},
  };
  for (const auto& c : polling) {
    platform::ProfileStore store(platform::ProfileStore::ActivePath());
    if (c.text == nullptr) {
      // Absent and empty are separate cases, so a null text takes the entry out instead of storing
      // "".
      store.Remove("Telescope/Torvik.Telescope/Settings", c.name);
    } else {
      SetSetting(c.name, c.text);
    }
    Telescope& t = Create();
    const std::string what = c.name + std::string(" = ") + (c.text ? c.text : "(absent)");
    const std::string name = c.name;
    // The last branch takes whatever name is left, so a row for a new entry needs its own branch
    // here or it would be compared with the soft errors value.
    const int loaded = name == "Polling Interval" ? t.GetPollingInterval()
                       : name == "GuideRate"      ? t.GetGuideRateIndex()
                       : name == "ResetMount"     ? t.GetResetMount()
                                                  : t.GetSoftErrors();
    EXPECT_EQ(loaded, c.expected) << what;
    // Takes the entry out again, so that the rows of the next group load without it.
    store.Remove("Telescope/Torvik.Telescope/Settings", c.name);
  }
}

TEST_F(DriverSettings, OnlyTheExactWordSwitchesTheTraceOn) {
  const std::pair<const char*, bool> cases[] = {
      {"brisket", true},   {"Brisket", false}, {"brisket ", false},
      {" brisket", false}, {"BRISKET", false}, {"", false},
  };
  for (const auto& [text, on] : cases) {
    // The word is compared with its case and blanks intact, and a new object is needed for each
    // text because the entry is read at creation.
    SetSetting("Debug", text);
    EXPECT_EQ(Create().TraceOn(), on) << "'" << text << "'";
  }
}

TEST_F(DriverSettings, StoredAddressIsCheckedAndAnInvalidOneBecomesTheDefault) {
  // The last number is 256, one above the limit, so the whole address is dropped and not just that
  // part.
  SetSetting("IP Address", "192.168.0.256");
  EXPECT_EQ(Create().GetIPAddress(), "169.254.1.1");
  SetSetting("IP Address", "10.1.2.3");
  EXPECT_EQ(Create().GetIPAddress(), "10.1.2.3");
}

TEST_F(DriverSettings, SaveSettingsWritesTheEntriesAndTheSettleTimeIsNotReadBack) {
  Telescope& t = Create();
  t.SetResetMount(0);
  t.SetSoftErrors(1);
  t.SetPollingInterval(7);
  t.SetGuideRateIndex(4);
  t.SaveSettings();
  EXPECT_EQ(GetSetting("DriverVersion", ""), "4.4.0");
  EXPECT_EQ(GetSetting("ResetMount"), "0");
  EXPECT_EQ(GetSetting("SoftErrors"), "1");
  // The address was not set in this test: it is the one the fixture works with, saved along with
  // the changed values.
  EXPECT_EQ(GetSetting("IP Address"), "127.0.0.1");
  EXPECT_EQ(GetSetting("Polling Interval"), "7");
  EXPECT_EQ(GetSetting("GuideRate"), "4");
  EXPECT_EQ(GetSetting("SlewSettleTime"), "5");

  SetSetting("SlewSettleTime", "20");
  // A second object loads what the first one saved, which shows that the written texts pass the
  // loading rules.
  Telescope& again = Create();
  EXPECT_EQ(again.GetPollingInterval(), 7);
  EXPECT_EQ(again.GetGuideRateIndex(), 4);
  EXPECT_EQ(again.GetSoftErrors(), 1);
}

TEST(IsValidIP, FourNumbersFrom0To255) {
  // There must be exactly four parts, none of them empty, so a doubled or a closing dot fails. A
  // blank after the last number is accepted, and the resolver test below depends on that.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.0.10", true},    {"255.255.255.255", true},
      {"0.0.0.0", true},         {"192.168.0", false},
      {"192.168.0.10.1", false}, {"192.168.0.256", false},
      {"192.168..10", false},    {"", false},
      {"192.168.0.10.", false},  {"a.b.c.d", false},
      {"-1.0.0.0", false},       {"1.2.3.4 ", true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(driver::Telescope::IsValidIP(text), valid) << "'" << text << "'";
  }
}

TEST_F(DriverSettings, WritingTheAddressFollowsItsRules) {
  SetSetting("IP Address", "127.0.0.1");
  Telescope& t = Connected();
  ASSERT_TRUE(t.GetConnected());
  // Another text that is not an address: the default, connection untouched.
  t.SetIPAddress("not an address");
  EXPECT_EQ(t.GetIPAddress(), "169.254.1.1");
  EXPECT_TRUE(t.GetConnected());
  // From the default no disconnect is made.
  t.SetIPAddress("127.0.0.1");
  EXPECT_TRUE(t.GetConnected());
  // The same address again changes nothing.
  const auto before = platform::GetTimerPeriodCalls();
  t.SetIPAddress("127.0.0.1");
  // Each disconnect adds one to the end count. An equal count therefore also rules out a
  // disconnect followed by a reconnect, which GetConnected alone would not show.
  EXPECT_EQ(platform::GetTimerPeriodCalls().end, before.end);
  EXPECT_TRUE(t.GetConnected());
  // A new address disconnects.
  t.SetIPAddress("10.0.0.5");
  EXPECT_FALSE(t.GetConnected());
  EXPECT_EQ(t.GetIPAddress(), "10.0.0.5");
  // Exactly one more end call: the old connection was closed once.
  EXPECT_EQ(platform::GetTimerPeriodCalls().end, before.end + 1);
}

TEST_F(DriverSettings, PollingIntervalIsStoredWithoutARangeCheckOrAProfileWrite) {
  Telescope& t = Create();
  // Neither 0 nor 400 would survive loading, which keeps 1 to 60, but the setter takes both.
  t.SetPollingInterval(0);
  EXPECT_EQ(t.GetPollingInterval(), 0);
  t.SetPollingInterval(400);
  EXPECT_EQ(t.GetPollingInterval(), 400);
  // The entry is still empty because the setter changes the object alone; SaveSettings is what
  // writes the profile.
  EXPECT_EQ(GetSetting("Polling Interval"), "");
}

using DriverAddress = DriverTest;

struct AddressCase {
  const char* text;  // as the user typed it
  // The loopback address whose simulator has to receive the commands.
  const char* reaches;
};

TEST_F(DriverAddress, ResolverReadTheAddressTextItsOwnWay) {
  // A second controller at an address that "127.0.0.010" would become
  // 127.0.0.8 for the resolver (octal), but is 127.0.0.10 to the check.
  sim::Simulator ten(sim::SimulatorOptions{.address = "127.0.0.10"});
  // It must be listening before the loop, as the first row already connects to it.
  ten.Start();
  const AddressCase cases[] = {
      {"127.0.0.010", "127.0.0.10"}, {"127.000.000.010", "127.0.0.10"}, {"127.0.0.1 ", "127.0.0.1"},
      {" 127.0.0.1", "127.0.0.1"},   {"127.0.0.001", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A text the check refuses would be replaced by the default address, and the row would then
    // test nothing about connecting.
    ASSERT_TRUE(driver::Telescope::IsValidIP(c.text));
    // Port and address are chosen together, so a wrongly read address does not find the expected
    // simulator.
    sim::Simulator& expected = std::string(c.reaches) == "127.0.0.10" ? ten : sim_;
    SetSetting("Port", std::to_string(expected.port()));
    SetSetting("IP Address", c.text);
    const std::uint64_t before = expected.journal().Count();
    driver::Telescope& t = Connected();
    EXPECT_TRUE(t.GetConnected());
    EXPECT_EQ(t.GetIPAddress(), c.text) << "the setting keeps the user's text";
    EXPECT_NO_THROW(t.RightAscension());
    // Counting in the journal of the expected simulator proves where the commands went; a
    // successful connection alone would not.
    EXPECT_GT(expected.journal().Count(), before + 3) << "the commands reached " << c.reaches;
    t.SetConnected(false);
  }
}

// A typo in a hand-edited profile silently reverted the user's settings:
// the next creation moved the file aside and wrote a new one.
TEST_F(DriverSettings, DamagedProfileIsShownAtCreationAndLeftAsItWas) {
  const std::filesystem::path file = platform::ProfileStore::ActivePath();
  {
    // The second equals sign makes the line unreadable. The block closes the stream, so the line
    // is in the file before it is read back and before the driver is created.
    std::ofstream out(file, std::ios::app);
    out << "\n\"Polling Interval\" = = 7\n";
  }
  std::string before;
  {
    std::ifstream in(file);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  driver::Telescope& t = Create();
  EXPECT_EQ(t.GetIPAddress(), "169.254.1.1");  // the defaults, as nothing could be read
  // The damage is reported once, not once per entry that could not be read.
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].title, "Torvik settings damaged");
  EXPECT_NE(ui_.boxes()[0].text.find(file.string()), std::string::npos) << ui_.boxes()[0].text;
  // The message has to name the file and the line, so that the user can find the typo.
  EXPECT_NE(ui_.boxes()[0].text.find("line "), std::string::npos) << ui_.boxes()[0].text;
  std::string after;
  {
    std::ifstream in(file);
    after.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The user's text must survive creation unchanged, including the damaged line.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace torvik::testing
