// No client waits on another's wait: while one client's call waits for the
// mount (a homing run, a synchronous slew, a guide pulse, a hung
// controller), other clients' calls go on. Names and flags answer at
// once, requests go as soon as the link is free, and what the waiting call
// itself does (the pulse's length, the homing run's end) stays right.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;
using Clock = std::chrono::steady_clock;

// "Did not hang" bounds, not measurements: bench/alpaca measures.
constexpr auto kAtOnce = std::chrono::milliseconds{1000};
constexpr auto kLinkBound = std::chrono::milliseconds{8000};

class AlpacaNoClientWaits : public testing::ServerTest {
 protected:
  // Homing from the equator takes two seconds at 45 degrees a second.
  AlpacaNoClientWaits()
      : ServerTest(sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = kSlewRate}}) {}
  static constexpr double kSlewRate = 45.0;

  void SetUp() override {
    AlpacaClient setup = Client();
    Connect(setup);
    ASSERT_EQ(Put(setup, "slewsettletime", "SlewSettleTime=0").error_number, 0);
    const Envelope ra = ReadEnvelope(setup.Get(Api("rightascension")));
    ASSERT_TRUE(ra.value && ra.value->is_number());
    ra_ = ra.value->to_number<double>();
  }

  // A slew in declination from where the mount is, at kSlewRate.
  std::string NearbySlew(double declination) const {
    char text[64];
    std::snprintf(text, sizeof text, "RightAscension=%.4f&Declination=%.1f", ra_, declination);
    return text;
  }
  double ra_ = 0;

  static Envelope Put(AlpacaClient& client, const std::string& member, const std::string& form) {
    return ReadEnvelope(client.Put(Api(member), form));
  }

  // Runs client A's call on a thread of its own, with its own connection.
  std::future<Envelope> InBackground(std::string member, std::string form) {
    return std::async(std::launch::async, [this, member, form] {
      AlpacaClient own(port());
      return Put(own, member, form + "&ClientID=1");
    });
  }

  // Waits until the simulator has received `command`; its journal entry.
  sim::JournalEntry WaitForCommand(const std::string& command) {
    const auto deadline = Clock::now() + kLinkBound;
    while (Clock::now() < deadline) {
      for (const auto& entry : sim_.journal().Entries()) {
        if (entry.command == command) return entry;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ADD_FAILURE() << command << " never reached the controller";
    return {};
  }

  std::vector<sim::JournalEntry> Entries(const std::string& command) {
    std::vector<sim::JournalEntry> found;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.command == command) found.push_back(entry);
    }
    return found;
  }
  std::size_t CountStartingWith(const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.command.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }
  // Waits until the simulator has received a command starting with prefix.
  void WaitForCommandStartingWith(const std::string& prefix) {
    const auto deadline = Clock::now() + kLinkBound;
    while (Clock::now() < deadline && CountStartingWith(prefix) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ASSERT_GT(CountStartingWith(prefix), 0u) << prefix << " never reached the controller";
  }

  // Client B's GET; how long it took.
  std::chrono::milliseconds TimedGet(AlpacaClient& b, const std::string& member, Envelope& answer) {
    const auto start = Clock::now();
    answer = ReadEnvelope(b.Get(Api(member + "?ClientID=2")));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  void ExpectAnsweredWhileABusy(std::future<Envelope>& a) {
    AlpacaClient b = Client();
    Envelope name;
    EXPECT_LT(TimedGet(b, "name", name), kAtOnce);
    EXPECT_EQ(name.error_number, 0) << name.error_message;
    Envelope ra;
    EXPECT_LT(TimedGet(b, "rightascension", ra), kLinkBound);
    EXPECT_EQ(ra.error_number, 0) << ra.error_message;
    EXPECT_EQ(a.wait_for(std::chrono::seconds{0}), std::future_status::timeout)
        << "client A's call was over before client B asked: nothing was shown";
  }
};

TEST_F(AlpacaNoClientWaits, OthersAreAnsweredDuringASynchronousSlew) {
  auto a = InBackground("slewtocoordinates", NearbySlew(80));
  WaitForCommandStartingWith("gotoradec?");
  ExpectAnsweredWhileABusy(a);
  EXPECT_EQ(a.get().error_number, 0);
}

TEST_F(AlpacaNoClientWaits, OthersAreAnsweredDuringFindHomeAndAnAbortEndsIt) {
  AlpacaClient b = Client();
  ASSERT_EQ(Put(b, "slewtocoordinates", NearbySlew(-80)).error_number, 0);
  auto a = InBackground("findhome", "");
  WaitForCommand("home?home");
  ExpectAnsweredWhileABusy(a);
  // The user stops the homing run from another program: FindHome returns,
  // and the mount is not at home.
  ASSERT_EQ(Put(b, "abortslew", "ClientID=2").error_number, 0);
  ASSERT_EQ(a.wait_for(kLinkBound), std::future_status::ready) << "FindHome went on";
  EXPECT_EQ(a.get().error_number, 0);
  const Envelope at_home = ReadEnvelope(b.Get(Api("athome?ClientID=2")));
  ASSERT_TRUE(at_home.value && at_home.value->is_bool());
  EXPECT_FALSE(at_home.value->get_bool());
  EXPECT_FALSE(Entries("stop").empty());
  EXPECT_LT(Entries("home?home")[0].sequence, Entries("stop").back().sequence);
}

TEST_F(AlpacaNoClientWaits, DuringAPulseOthersReadIsPulseGuidingTrueAndThePulseKeepsItsLength) {
  auto a = InBackground("pulseguide", "Direction=2&Duration=3000");
  WaitForCommand("move?east=1");
  // Read first, as soon as the pulse has reached the controller: on a
  // loaded machine the reads below can take most of the pulse, and a
  // read after its end would rightly be false. IsPulseGuiding turns true
  // with the start's answer, which on a slow machine (qemu) comes well
  // after the simulator logs the start: read until it does, before the
  // pulse's stop.
  AlpacaClient b = Client();
  bool seen_guiding = false;
  while (!seen_guiding && Entries("move?east=0").empty()) {
    const Envelope guiding = ReadEnvelope(b.Get(Api("ispulseguiding?ClientID=2")));
    ASSERT_TRUE(guiding.value && guiding.value->is_bool());
    seen_guiding = guiding.value->get_bool();
    if (!seen_guiding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen_guiding) << "IsPulseGuiding never read true during the pulse";
  ExpectAnsweredWhileABusy(a);
  EXPECT_EQ(a.get().error_number, 0);
  const auto start = Entries("move?east=1");
  const auto stop = Entries("move?east=0");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_GE(stop[0].time_ms - start[0].time_ms, 3000 - 50);
  const Envelope after = ReadEnvelope(b.Get(Api("ispulseguiding?ClientID=2")));
  ASSERT_TRUE(after.value && after.value->is_bool());
  EXPECT_FALSE(after.value->get_bool());
}

TEST_F(AlpacaNoClientWaits, TwoClientsPulsesEachEndOnTime) {
  // A guider pulses east for 2 s; another client pulses north for 0.5 s
  // and then east for 0.5 s, both inside A's pulse.
  auto a = InBackground("pulseguide", "Direction=2&Duration=2000");
  WaitForCommand("move?east=1");
  AlpacaClient b = Client();
  const auto b_start = Clock::now();
  ASSERT_EQ(Put(b, "pulseguide", "Direction=0&Duration=500&ClientID=2").error_number, 0);
  EXPECT_LT(Clock::now() - b_start, std::chrono::milliseconds{500} + kAtOnce)
      << "B's pulse waited for A's";
  ASSERT_EQ(Put(b, "pulseguide", "Direction=2&Duration=500&ClientID=2").error_number, 0);
  EXPECT_EQ(a.get().error_number, 0);

  const auto north_on = Entries("move?north=1");
  const auto north_off = Entries("move?north=0");
  ASSERT_EQ(north_on.size(), 1u);
  ASSERT_EQ(north_off.size(), 1u);
  EXPECT_GE(north_off[0].time_ms - north_on[0].time_ms, 500 - 50);
  // The two east pulses overlap: the mount stops moving east once, when
  // the longer one ends.
  const auto east_on = Entries("move?east=1");
  const auto east_off = Entries("move?east=0");
  ASSERT_EQ(east_on.size(), 2u);
  ASSERT_EQ(east_off.size(), 1u);
  EXPECT_GE(east_off[0].time_ms - east_on[0].time_ms, 2000 - 50);
}

TEST_F(AlpacaNoClientWaits, ASlewWhileAPulseRunsLeavesThePulseItsLength) {
  auto a = InBackground("pulseguide", "Direction=3&Duration=1000");
  WaitForCommand("move?west=1");
  AlpacaClient b = Client();
  // A synchronous slew of some seconds, let in during the pulse.
  const Envelope slew = Put(b, "slewtocoordinates", NearbySlew(80) + "&ClientID=2");
  EXPECT_EQ(slew.error_number, 0) << slew.error_message;
  EXPECT_EQ(a.get().error_number, 0);
  const auto on = Entries("move?west=1");
  const auto off = Entries("move?west=0");
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  ASSERT_EQ(CountStartingWith("gotoradec?"), 1u);
  EXPECT_GE(off[0].time_ms - on[0].time_ms, 1000 - 50);
  // The stop went on time, in the middle of the slew's wait, not after it.
  EXPECT_LT(off[0].time_ms - on[0].time_ms, 1000 + 2000);
  const Envelope slewing = ReadEnvelope(b.Get(Api("slewing?ClientID=2")));
  ASSERT_TRUE(slewing.value && slewing.value->is_bool());
  EXPECT_FALSE(slewing.value->get_bool());
}

TEST_F(AlpacaNoClientWaits, OthersAreAnsweredWhileTheControllerHangs) {
  sim_.faults().Set({sim::Fault::Hang("hang")});
  auto a = InBackground("commandblind", "Command=hang&Raw=true");
  WaitForCommand("hang");
  // B's status request waits for the hung transfer for at most the
  // watchdog's 3 s, then goes: the watchdog ends A's request. Both are
  // within the watchdog and the default request time-out.
  ExpectAnsweredWhileABusy(a);
  ASSERT_EQ(a.wait_for(kLinkBound), std::future_status::ready);
  a.get();
  sim_.faults().Set({});
}

}  // namespace
}  // namespace torvik::alpaca
