// Mounts in contexts of their own: what one mount's settings, trace and
// controller do never reaches another, while the objects made in-process
// still share the default context as they always did.
#include "driver/mount_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.hpp"
#include "driver/mounts.hpp"
#include "driver/setting_names.hpp"
#include "driver_fixture.hpp"
#include "link/inet_form.hpp"

namespace torvik::testing {
namespace {

using driver::MountContext;
using driver::Telescope;

class MountContexts : public RealTimeDriverTest {
 protected:
  MountContexts() {
    other_.Start();
    WriteMountSetting(1, "IP Address", "127.0.0.1");
    WriteMountSetting(1, "Port", std::to_string(sim_.port()));
    WriteMountSetting(2, "IP Address", "127.0.0.1");
    WriteMountSetting(2, "Port", std::to_string(other_.port()));
  }

  static void WriteMountSetting(int mount, std::string_view name, const std::string& value) {
    platform::Profile().WriteValue(driver::kProgId, name, value,
                                   driver::settings::SettingsSubKey(mount));
  }

  Telescope& CreateIn(const std::shared_ptr<MountContext>& context) {
    telescopes_.push_back(std::make_shared<Telescope>(context));
    return *telescopes_.back();
  }

  static std::size_t CountOf(const sim::Simulator& sim, std::string_view command) {
    const auto entries = sim.journal().Entries();
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](auto& e) { return e.command.rfind(command, 0) == 0; }));
  }

  sim::Simulator other_{sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 2000}}};
  std::shared_ptr<MountContext> a_ = MountContext::Make(1);
  std::shared_ptr<MountContext> b_ = MountContext::Make(2);
};

TEST_F(MountContexts, OneMountsSwitchesAndTimeOutLeaveTheOthersAsTheyWere) {
  Telescope& a = CreateIn(a_);
  WriteMountSetting(2, "SoftErrors", "1");
  WriteMountSetting(2, "Debug", "brisket");
  WriteMountSetting(2, "Request Timeout", "500");
  WriteMountSetting(2, "Log File", (dir_ / "b.debug").string());
  Telescope& b = CreateIn(b_);
  Telescope& in_process = Create();

  EXPECT_EQ(b.GetSoftErrors(), 1);
  EXPECT_TRUE(b.TraceOn());
  EXPECT_EQ(a.GetSoftErrors(), 0);
  EXPECT_FALSE(a.TraceOn());
  EXPECT_EQ(in_process.GetSoftErrors(), 0);
  EXPECT_FALSE(in_process.TraceOn());

  a.SetConnected(true);
  b.SetConnected(true);
  EXPECT_EQ(a_->link().Form().Inet1().options().request_timeout, std::chrono::milliseconds{3'000});
  EXPECT_EQ(b_->link().Form().Inet1().options().request_timeout, std::chrono::milliseconds{500});
  // B's trace is B's: A's requests are not in it, and A's list is empty.
  EXPECT_TRUE(a_->diag().trace.Lines().empty());
  EXPECT_FALSE(b_->diag().trace.Lines().empty());
  EXPECT_TRUE(diag::TraceList::Instance().Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b.debug"));

  // Each drives its own controller: A's journal has one "start", B's one.
  EXPECT_EQ(CountOf(sim_, "start"), 1u);
  EXPECT_EQ(CountOf(other_, "start"), 1u);
}

TEST_F(MountContexts, ObjectsMadeInProcessStillShareTheProcessWideSettings) {
  Telescope& first = Create();
  WriteDriverSetting("SoftErrors", "1");
  Telescope& second = Create();
  // The latest creation decides for both, as it always has in one process.
  EXPECT_EQ(first.GetSoftErrors(), 1);
  EXPECT_EQ(second.GetSoftErrors(), 1);
  EXPECT_EQ(&first.Context(), &second.Context());
  EXPECT_EQ(&first.Context(), MountContext::Default().get());
}

// A hung controller holds only its own mount's line: the other mount's
// calls go out and come back while B's call waits for its watchdog.
TEST_F(MountContexts, AHungControllerNeverHoldsAnotherMountsCalls) {
  Telescope& a = CreateIn(a_);
  Telescope& b = CreateIn(b_);
  a.SetConnected(true);
  b.SetConnected(true);
  other_.faults().Set({sim::Fault::Hang()});

  bool b_done = false;
  bool a_done = false;
  bool a_before_b = false;
  apartment_.PostCall([&] {
    try {
      b.SyncToCoordinates(3.0, 30.0);
    } catch (const automation::ComError&) {
    }
    b_done = true;
  });
  apartment_.PostCall([&] {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) a.SyncToCoordinates(1.0 + i, 10.0);
    // Outer bound: a call stuck behind B's watchdog would take 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{2'000});
    a_before_b = !b_done;
    a_done = true;
  });
  // B's call ends at its own time-out, which bounds the wait.
  while (!(a_done && b_done)) apartment_.WaitForEvents();
  EXPECT_TRUE(a_before_b);
  EXPECT_EQ(CountOf(sim_, "align"), 5u);
}

// The mounts a profile holds are found by the controller each holds, so
// the order of the options never swaps two mounts' settings.
TEST_F(MountContexts, EachControllerFindsTheSectionThatHoldsIt) {
  platform::Profile profile;
  WriteMountSetting(1, "IP Address", "10.0.0.1");
  WriteMountSetting(1, "Port", "8001");
  WriteMountSetting(2, "IP Address", "10.0.0.2");
  WriteMountSetting(2, "Port", "80");
  WriteMountSetting(0, "IP Address", "");
  using driver::ParseControllerAddress;
  struct Case {
    std::vector<std::string> given;
    std::vector<int> mounts;
  };
  const std::vector<Case> cases{
      {{"10.0.0.2", "10.0.0.1:8001"}, {2, 1}},
      {{"10.0.0.1:8001", "10.0.0.2"}, {1, 2}},
      // A new controller takes the section that holds none (mount 0 here),
      // then a new one; the next run finds them where they were put.
      {{"10.0.0.9", "10.0.0.1"}, {0, 1}},
      {{"10.0.0.1", "10.0.0.9", "10.0.0.8:81"}, {1, 0, 3}},
      {{"10.0.0.8:81", "10.0.0.9"}, {3, 0}},
      // The same address on another port is another controller.
      {{"10.0.0.1:8002"}, {4}},
  };
  for (const Case& c : cases) {
    std::vector<driver::ControllerAddress> controllers;
    for (const std::string& text : c.given) controllers.push_back(ParseControllerAddress(text));
    EXPECT_EQ(driver::MountsOfControllers(profile, controllers), c.mounts) << c.given.front();
  }
  EXPECT_THROW(driver::MountsOfControllers(profile, {ParseControllerAddress("10.0.0.1"),
                                                     ParseControllerAddress("10.0.0.1:80")}),
               std::invalid_argument);
  for (const char* bad : {"10.0.0", "10.0.0.1:0", "10.0.0.1:65536", "host:80", "10.0.0.1:+8"}) {
    EXPECT_THROW(ParseControllerAddress(bad), std::invalid_argument) << bad;
  }
  const auto mounts = driver::ListMounts(profile);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[3].mount, 3);
  EXPECT_EQ(mounts[3].address, "10.0.0.8");
  EXPECT_EQ(mounts[3].port, std::uint16_t{81});
}

TEST_F(MountContexts, ADeviceNameChoosesTheMountOfThatName) {
  platform::Profile profile;
  WriteMountSetting(2, "Mount Name", "East pier");
  EXPECT_EQ(driver::MountNamed(profile, ""), 0);
  EXPECT_EQ(driver::MountNamed(profile, "East pier"), 2);
  const int west = driver::MountNamed(profile, "West pier");
  EXPECT_EQ(west, 3);
  EXPECT_EQ(driver::MountNamed(profile, "West pier"), west);
  EXPECT_EQ(driver::MountDisplayName(driver::ListMounts(profile)[1]), "Torvik Mount 1");
}

// Drivers that indiserver starts together, each under a new name, all
// found the same next free number, and the last name written took the
// section from the others: two devices then shared one mount.
TEST_F(MountContexts, NewNamesAskedForAtOnceTakeAMountEach) {
  constexpr int kDrivers = 8;
  std::vector<int> mounts(kDrivers, -1);
  std::latch start(kDrivers);
  {
    std::vector<std::jthread> drivers;
    for (int i = 0; i < kDrivers; ++i) {
      drivers.emplace_back([&, i] {
        // Each its own profile object, as each driver process has.
        platform::Profile profile;
        start.arrive_and_wait();
        // Half of them ask for the same name, which is one mount however
        // many ask at once.
        mounts[static_cast<std::size_t>(i)] = driver::MountNamed(
            profile, i % 2 == 0 ? "Pier " + std::to_string(i) : std::string("Shared pier"));
      });
    }
  }
  platform::Profile profile;
  const std::vector<driver::MountEntry> entries = driver::ListMounts(profile);
  for (int i = 0; i < kDrivers; ++i) {
    SCOPED_TRACE(i);
    const int mount = mounts[static_cast<std::size_t>(i)];
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.mount == mount; });
    ASSERT_NE(entry, entries.end());
    EXPECT_GT(mount, 2);  // mounts 1 and 2 hold controllers already, and no name
    EXPECT_EQ(entry->name, i % 2 == 0 ? "Pier " + std::to_string(i) : "Shared pier");
    for (int j = 0; j < i; ++j) {
      const bool same_name = i % 2 == 1 && j % 2 == 1;
      EXPECT_EQ(mounts[static_cast<std::size_t>(j)] == mount, same_name) << "and " << j;
    }
  }
  // Four names, four new sections beside mounts 0, 1 and 2.
  EXPECT_EQ(entries.size(), 3u + kDrivers / 2 + 1);
}

}  // namespace
}  // namespace torvik::testing
