// Two mounts through one indiserver: two instances of the driver under two
// device names, each on a controller of its own, sharing one profile file.
// A device's name chooses its mount, and everything it does stays there:
// its commands reach its own controller only, and its connection options
// land in its own section of the profile.
#include "driver/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"
#include "indi_fixture.hpp"
#include "platform/profile.hpp"

namespace torvik::indi::testing {
namespace {

constexpr const char* kEast = "Torvik East";
constexpr const char* kWest = "Torvik West";

class IndiMounts : public IndiTest {
 protected:
  IndiMounts() {
    // Gotos that end at once: the test waits for them, not for the mount.
    options_.mount.slew_rate_deg_per_s = 2000.0;
    west_options_.address = "127.0.0.1";
    west_options_.port = 0;
    west_options_.mount.slew_rate_deg_per_s = 2000.0;
  }
  // The drivers go first: their controllers must outlive them.
  ~IndiMounts() override { Stop(); }

  // The device's first update of the property from `from` on in `state`.
  std::optional<IndiElement> WaitForDeviceState(const std::string& device,
                                                const std::string& property,
                                                const std::string& state, std::size_t from) {
    return client().WaitFor(
        [&](const IndiElement& element) {
          return element.IsUpdate() && element.device == device && element.name == property &&
                 element.state == state;
        },
        from);
  }

  void Connect(const std::string& device) {
    const std::size_t mark = client().Mark();
    client().SetSwitch(device, "CONNECTION", {{"CONNECT", true}});
    ASSERT_TRUE(WaitForDeviceState(device, "CONNECTION", "Ok", mark))
        << device << " did not connect";
    ASSERT_TRUE(WaitForDeviceState(device, "EQUATORIAL_EOD_COORD", "Ok", mark))
        << device << " shows no coordinates";
  }

  void Goto(const std::string& device, double ra, double dec) {
    const std::size_t mark = client().Mark();
    client().SetNumber(device, "EQUATORIAL_EOD_COORD", {{"RA", ra}, {"DEC", dec}});
    ASSERT_TRUE(WaitForDeviceState(device, "EQUATORIAL_EOD_COORD", "Busy", mark));
    ASSERT_TRUE(WaitForDeviceState(device, "EQUATORIAL_EOD_COORD", "Ok", mark))
        << device << "'s goto did not end";
  }

  static bool Sent(const sim::Simulator& sim, const std::string& command) {
    const auto entries = sim.journal().Entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return entry.command == command; });
  }

  sim::SimulatorOptions west_options_;
  std::unique_ptr<sim::Simulator> west_;
};

TEST_F(IndiMounts, TwoDeviceNamesDriveTwoMountsOnOneProfile) {
  PrepareProfile();
  west_ = std::make_unique<sim::Simulator>(west_options_);
  west_->Start();
  sim::Simulator& east = simulator();
  const std::string mount0_port = ProfileValue("Port");
  StartServerWithFifo();
  // Together, as indiserver starts the drivers of a saved profile: neither
  // name has a section yet, and each must get one of its own.
  StartDrivers({kEast, kWest});
  for (const char* device : {kEast, kWest}) {
    ASSERT_TRUE(client().WaitFor([&](const IndiElement& element) {
      return element.tag == "defTextVector" && element.device == device &&
             element.name == "DEVICE_ADDRESS";
    })) << device
        << " did not define its connection options";
  }

  // Each device is pointed at its controller through its own properties.
  struct Options {
    const char* device;
    std::uint16_t port;
    int polling;
  };
  const std::vector<Options> options = {{kEast, east.port(), 7}, {kWest, west_->port(), 9}};
  for (const Options& option : options) {
    SCOPED_TRACE(option.device);
    std::size_t mark = client().Mark();
    client().SetText(option.device, "DEVICE_ADDRESS",
                     {{"ADDRESS", "127.0.0.1"}, {"PORT", std::to_string(option.port)}});
    ASSERT_TRUE(WaitForDeviceState(option.device, "DEVICE_ADDRESS", "Ok", mark));
    mark = client().Mark();
    client().SetNumber(option.device, "TORVIK_POLLING_INTERVAL",
                       {{"INTERVAL", static_cast<double>(option.polling)}});
    ASSERT_TRUE(WaitForDeviceState(option.device, "TORVIK_POLLING_INTERVAL", "Ok", mark));
  }

  // East alone first: nothing of it may reach the west controller.
  Connect(kEast);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(east.journal().Entries().empty());
  EXPECT_TRUE(west_->journal().Entries().empty())
      << "the west controller heard " << west_->journal().Entries().front().command;
  Connect(kWest);
  ASSERT_FALSE(HasFatalFailure());

  Goto(kEast, 2.0, 20.0);
  Goto(kWest, 14.0, -30.0);
  ASSERT_FALSE(HasFatalFailure());
  const std::string east_goto = "gotoradec?RA=02+00.0&DEC=+20+00.0";
  const std::string west_goto = "gotoradec?RA=14+00.0&DEC=-30+00.0";
  EXPECT_TRUE(Sent(east, east_goto));
  EXPECT_FALSE(Sent(east, west_goto));
  EXPECT_TRUE(Sent(*west_, west_goto));
  EXPECT_FALSE(Sent(*west_, east_goto));

  // Each device's options in its own section; mount 0's as they were.
  platform::Profile profile;
  const std::vector<driver::MountEntry> mounts = driver::ListMounts(profile);
  std::vector<int> chosen;
  for (const Options& option : options) {
    SCOPED_TRACE(option.device);
    const auto entry = std::find_if(mounts.begin(), mounts.end(),
                                    [&](const auto& e) { return e.name == option.device; });
    ASSERT_NE(entry, mounts.end()) << "no section is named " << option.device;
    EXPECT_NE(entry->mount, 0);
    chosen.push_back(entry->mount);
    const std::string sub_key = driver::settings::SettingsSubKey(entry->mount);
    const auto value = [&](std::string_view name) {
      return profile.GetValue(driver::kProgId, name, sub_key);
    };
    EXPECT_EQ(value(driver::settings::kIPAddress), "127.0.0.1");
    EXPECT_EQ(value(driver::settings::kPort), std::to_string(option.port));
    EXPECT_EQ(value(driver::settings::kPollingInterval), std::to_string(option.polling));
  }
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_NE(chosen[0], chosen[1]);
  EXPECT_EQ(ProfileValue("Port"), mount0_port);
  EXPECT_NE(ProfileValue("Polling Interval"), "7");
  EXPECT_NE(ProfileValue("Polling Interval"), "9");
}

}  // namespace
}  // namespace torvik::indi::testing
