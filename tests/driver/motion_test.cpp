// Targets, slews, syncs, homing, the side of the pier, guide rates and
// pulse guiding, against what the controller received.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "automation/dispatch.hpp"
#include "diag/error_constants.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverMotion = DriverTest;
using DriverMotionInRealTime = RealTimeDriverTest;

using driver::PierSides;
using driver::Telescope;

std::map<std::string, std::string> Controller(
    const std::string& status,
    const std::string& place = "longitude=E000+00&latitude=N35+00&timezone=0") {
  return {
      {"start", "OK"},
      {"version", "version=1.3"},
      {"getstatus", status},
      {"getplace", place},
      {"gettime", "time=2000+01+01+12+00+00"},
  };
}

std::vector<std::string> After(const std::vector<std::string>& all, std::size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

struct SequenceCase {
  const char* goto_flag;
  bool sync;
  std::vector<std::string> sent;
};

TEST_F(DriverMotion, SlewAndSyncStopARunningSlewBeforeTheirCommand) {
  const SequenceCase cases[] = {
      {"0", false, {"gotoradec?RA=05+34.5&DEC=-33+52.0"}},
      {"1", false, {"stop", "gotoradec?RA=05+34.5&DEC=-33+52.0"}},
      {"0", true, {"align?RA=05+34.5&DEC=-33+52.0"}},
      {"1", true, {"stop", "align?RA=05+34.5&DEC=-33+52.0"}},
  };
  for (const auto& c : cases) {
    UseScriptedController(Controller(std::string("RA=1+00&DEC=+10+00&GOTO=") + c.goto_flag));
    Telescope& t = Connected();
    const std::size_t before = ScriptedCommands().size();
    if (c.sync) {
      t.SyncToCoordinates(5.575, -(33 + 52 / 60.0));
    } else {
      t.SlewToCoordinatesAsync(5.575, -(33 + 52 / 60.0));
    }
    EXPECT_EQ(After(ScriptedCommands(), before), c.sent) << c.goto_flag << " " << c.sync;
    EXPECT_DOUBLE_EQ(t.GetTargetRightAscension(), 5.575);
  }
}

TEST_F(DriverMotion, SecondSlewRightAfterAFirstSentStopThreeTimes) {
  sim::Simulator slow(
      sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 1.0}, .clock = &clock_});
  slow.Start();
  SetSetting("Port", std::to_string(slow.port()));
  Telescope& t = Connected();
  const auto stops_since = [&](std::uint64_t from) {
    const auto entries = slow.journal().Entries();
    return std::count_if(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(),
                         [](const auto& e) { return e.command == "stop"; });
  };
  t.SlewToCoordinatesAsync(1.0, 30.0);
  std::uint64_t before = slow.journal().Count();
  t.SlewToCoordinatesAsync(2.0, 40.0);
  EXPECT_EQ(stops_since(before), 1);
  EXPECT_EQ(slow.journal().Entries().back().command, "gotoradec?RA=02+00.0&DEC=+40+00.0");

  before = slow.journal().Count();
  t.SyncToCoordinates(2.5, 41.0);  // still slewing: one stop, then the sync
  EXPECT_EQ(stops_since(before), 1);

  t.SlewToCoordinatesAsync(3.0, 10.0);
  before = slow.journal().Count();
  t.SetTargetDeclination(12.0);  // a target write stops the slew just commanded, once
  EXPECT_EQ(stops_since(before), 1);
}

struct RangeCase {
  const char* member;
  double value;
  const char* text;  // nullptr: accepted
};

TEST_F(DriverMotion, TargetAndSettleTimeRangeEdges) {
  Telescope& t = Connected();
  const RangeCase cases[] = {
      {"TargetRightAscension", 0.0, nullptr},
      {"TargetRightAscension", 23.999, nullptr},
      {"TargetRightAscension", 24.0, "24"},
      {"TargetRightAscension", -0.001, "-0.001"},
      {"TargetDeclination", -90, nullptr},
      {"TargetDeclination", 90, nullptr},
      {"TargetDeclination", 90.0001, "90.0001"},
      {"TargetDeclination", -90.5, "-90.5"},
      {"SlewSettleTime", 0, nullptr},
      {"SlewSettleTime", 100, nullptr},
      {"SlewSettleTime", -1, "-1"},
      {"SlewSettleTime", 101, "101"},
  };
  for (const auto& c : cases) {
    const automation::Variant value(c.value);
    if (c.text == nullptr) {
      EXPECT_NO_THROW(automation::PutProperty(t, c.member, value)) << c.member << c.value;
      EXPECT_DOUBLE_EQ(automation::GetProperty(t, c.member).ToDouble(), c.value);
      continue;
    }
    const auto error = ErrorOf([&] { automation::PutProperty(t, c.member, value); });
    EXPECT_EQ(error.hresult(), diag::ErrInvalidValue) << c.member << c.value;
    EXPECT_EQ(error.description(), "Property (Let) " + std::string(c.member) + " = " + c.text +
                                       " is outside of the valid range for this Property/Method.");
  }
  // With soft errors on, a refused value is stored all the same.
  t.SetSoftErrors(1);
  t.SetSlewSettleTime(150);
  EXPECT_EQ(t.GetSlewSettleTime(), 150);
  t.SetTargetDeclination(91);
  EXPECT_EQ(t.GetTargetDeclination(), 91);
}

TEST_F(DriverMotion, CoordinateTextAtTheEdgesOfItsNumbers) {
  Telescope& t = Connected();
  // 23h59m59.7s rounds to the start of the next day.
  t.SlewToCoordinatesAsync(23 + 59 / 60.0 + 59.7 / 3600, 89.9999);
  EXPECT_EQ(Commands().back(), "gotoradec?RA=00+00.0&DEC=+90+00.0");

  // With soft errors on a refused target is kept and reaches the formatter;
  // one too large to count is an overflow, and nothing is sent.
  t.SetSoftErrors(1);
  const std::uint64_t before = sim_.journal().Count();
  const auto error = ErrorOf([&] { t.SlewToCoordinatesAsync(1.5e16, 0.0); });
  EXPECT_EQ(error.hresult(), automation::HResult(0x800A0006u));
  const auto dec_error = ErrorOf([&] { t.SyncToCoordinates(1.0, -1.5e16); });
  EXPECT_EQ(dec_error.hresult(), automation::HResult(0x800A0006u));
  const auto entries = sim_.journal().Entries();
  for (std::size_t i = before; i < entries.size(); ++i) {
    EXPECT_NE(entries[i].command.rfind("gotoradec", 0), 0u) << entries[i].command;
    EXPECT_NE(entries[i].command.rfind("align", 0), 0u) << entries[i].command;
  }
}

TEST_F(DriverMotion, TargetsCountAsNotSetBeforeTheyAreSetAndAfterAReconnect) {
  Telescope& t = Connected();
  const auto dec = ErrorOf([&] { t.GetTargetDeclination(); });
  EXPECT_EQ(dec.hresult(), diag::ErrValueNotSet);
  EXPECT_EQ(dec.description(), "Property (Let) TargetDeclination has not been set.");
  // SlewToTarget with neither set reports the right ascension first.
  const auto ra = ErrorOf([&] { t.SlewToTarget(); });
  EXPECT_EQ(ra.description(), "Property (Let) TargetRightAscension has not been set.");

  t.SetTargetRightAscension(3);
  t.SetTargetDeclination(4);
  t.SetConnected(false);
  t.SetConnected(true);
  EXPECT_EQ(ErrorOf([&] { t.GetTargetDeclination(); }).hresult(), diag::ErrValueNotSet);
  EXPECT_EQ(ErrorOf([&] { t.GetTargetRightAscension(); }).hresult(), diag::ErrValueNotSet);

  // With soft errors on an unset target reads 0, and a slew goes there.
  t.SetSoftErrors(1);
  t.SlewToTargetAsync();
  EXPECT_EQ(Commands().back(), "gotoradec?RA=00+00.0&DEC=+00+00.0");
}

TEST_F(DriverMotion, SlewingReadsTrueFromTheCommandUntilALaterStatusSaysOtherwise) {
  // A controller on the test's own clock, slewing at 1 degree a second.
  sim::Simulator slow(
      sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 1.0}, .clock = &clock_});
  slow.Start();
  SetSetting("Port", std::to_string(slow.port()));
  Telescope& t = Connected();
  const double ra_before = t.RightAscension();
  t.SlewToCoordinatesAsync(ra_before, 10.0);  // 10 degrees of declination: 10 s
  // The status from before the command is still fresh, but it cannot tell
  // whether the slew has begun; Slewing must not say it has ended.
  EXPECT_TRUE(t.Slewing());
  EXPECT_DOUBLE_EQ(t.RightAscension(), ra_before) << "positions keep the cache's timing";
  clock_.Advance(500);
  EXPECT_TRUE(t.Slewing()) << "the controller reports GOTO=1";
  clock_.Advance(11'000);
  EXPECT_FALSE(t.Slewing()) << "arrived";
  EXPECT_NEAR(t.Declination(), 10.0, 0.1 / 60);
  EXPECT_FALSE(t.AtHome());
}

TEST_F(DriverMotionInRealTime, SynchronousSlewReturnsOnlyAfterAStatusFromAfterItsCommand) {
  SetSetting("Polling Interval", "1");
  Telescope& t = Connected();
  t.SlewToCoordinates(6.0, 45.0);
  const auto commands = Commands();
  const auto slew =
      std::find(commands.rbegin(), commands.rend(), "gotoradec?RA=06+00.0&DEC=+45+00.0");
  ASSERT_NE(slew, commands.rend());
  EXPECT_NE(std::find(commands.rbegin(), slew, "getstatus"), slew)
      << "no status was read after the slew command";
  EXPECT_FALSE(t.Slewing());
  EXPECT_NEAR(sim_.Mount().dec_degrees, 45.0, 1e-6);
}

TEST_F(DriverMotionInRealTime, FindHomeSetsAtHomeOnlyAfterSlewingReadFalse) {
  SetSetting("Polling Interval", "1");
  Telescope& t = Connected();
  t.SlewToCoordinatesAsync(2.0, 10.0);
  EXPECT_FALSE(t.AtHome());
  t.FindHome();
  EXPECT_TRUE(t.AtHome());
  const auto commands = Commands();
  const auto home = std::find(commands.rbegin(), commands.rend(), "home?home");
  ASSERT_NE(home, commands.rend());
  EXPECT_NE(std::find(commands.rbegin(), home, "getstatus"), home);
  EXPECT_FALSE(sim_.Mount().slewing);
  t.SyncToCoordinates(1.0, 1.0);
  EXPECT_FALSE(t.AtHome()) << "a sync clears it";
}

struct PierCase {
  const char* longitude;  // puts the sidereal time at the hours below
  double sidereal_hours;
  const char* ra;
  PierSides side;
};

// At 2000-01-01 12:00 UT the sidereal time is 280.46061837 degrees plus the
// longitude.
TEST_F(DriverMotion, SideOfPierReducesTheHourAngleAcrossZeroHours) {
  const PierCase cases[] = {
      {"E154+32.3629", 5.0, "05+00.0", PierSides::pierEast},   // on the meridian
      {"E094+32.3629", 1.0, "23+00.0", PierSides::pierEast},   // 2 h west, not -22 h
      {"E064+32.3629", 23.0, "01+00.0", PierSides::pierWest},  // 2 h east, not +22 h
      {"E087+02.3629", 0.5, "13+00.0", PierSides::pierEast},   // 11.5 h west, not 12.5 h east
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.longitude);
    UseScriptedController(
        Controller(std::string("RA=") + c.ra + "&DEC=+10+00&GOTO=0",
                   std::string("longitude=") + c.longitude + "&latitude=N35+00&timezone=0"));
    Telescope& t = Connected();
    ASSERT_NEAR(t.SiderealTime(), c.sidereal_hours, 1e-6);
    EXPECT_EQ(t.GetSideOfPier(), c.side);
    // Targets two hours either side of the meridian lie on different
    // sides, wherever the sidereal time stands.
    for (double dec : {-80.0, 0.0, 80.0}) {
      const double east_of_meridian = std::fmod(c.sidereal_hours + 2.0, 24.0);
      const double west_of_meridian = std::fmod(c.sidereal_hours + 22.0, 24.0);
      EXPECT_EQ(t.DestinationSideOfPier(west_of_meridian, dec), PierSides::pierEast);
      EXPECT_EQ(t.DestinationSideOfPier(east_of_meridian, dec), PierSides::pierWest);
    }
  }
}

// The hours a side-of-pier test points at, as the controller's clock reads now.
double HoursFromMeridian(Telescope& t, double hours) {
  return std::fmod(t.SiderealTime() - hours + 48.0, 24.0);
}

TEST_F(DriverMotion, SideOfPierChangedWhenTrackingCrossedTheMeridian) {
  // A controller on the test's own clock, so that its sidereal time moves
  // as the test says.
  sim::Simulator tracking(
      sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 2000}, .clock = &clock_});
  tracking.Start();
  SetSetting("Port", std::to_string(tracking.port()));
  Telescope& t = Connected();

  // A quarter of an hour east of the meridian: the goto puts the mount on
  // the west side of the pier.
  const double ra = HoursFromMeridian(t, -0.25);
  t.SlewToCoordinatesAsync(ra, 20.0);
  clock_.Advance(1'000);
  ASSERT_FALSE(t.Slewing());
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierWest);

  // Half an hour of tracking carries it a quarter of an hour past the
  // meridian; no flip happened, so the side stays.
  clock_.Advance(30 * 60 * 1'000);
  ASSERT_NEAR(t.RightAscension(), ra, 0.1 / 60) << "tracking keeps the right ascension";
  ASSERT_EQ(t.DestinationSideOfPier(ra, 20.0), PierSides::pierEast) << "the meridian is behind";
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierWest);

  // A goto to the same place now flips the mount.
  t.SlewToCoordinatesAsync(ra, 20.0);
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierEast);
  // A goto back across the meridian flips it again.
  t.SlewToCoordinatesAsync(HoursFromMeridian(t, -1.0), 20.0);
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierWest);
}

TEST_F(DriverMotionInRealTime, SideOfPierOfTheLastGotoEndsWithHomingAndReconnecting) {
  // The controller reports the mount 4 h west of the meridian whatever it
  // was told; the side that a goto chose shows against it.
  UseScriptedController(Controller("RA=01+00.0&DEC=+10+00&GOTO=0",
                                   "longitude=E154+32.3629&latitude=N35+00&timezone=0"));
  Telescope& t = Connected();
  ASSERT_NEAR(t.SiderealTime(), 5.0, 1e-6);
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierEast) << "no goto since connecting";
  t.SlewToCoordinatesAsync(7.0, 10.0);
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierWest) << "the goto's side";
  t.SyncToCoordinates(1.0, 10.0);
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierWest) << "a sync moves nothing";
  t.FindHome();
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierEast) << "after homing";

  t.SlewToCoordinatesAsync(7.0, 10.0);
  t.SetConnected(false);
  t.SetConnected(true);
  EXPECT_EQ(t.GetSideOfPier(), PierSides::pierEast) << "no goto since connecting again";
}

struct GuideRateCase {
  double rate;
  int index;
  double reads;
};

TEST_F(DriverMotion, GuideRateThresholdsAndTheOneIndexBehindBothProperties) {
  Telescope& t = Connected();
  const GuideRateCase cases[] = {
      {0.0, 0, 0.008356},      {0.02089, 1, 0.050136},      {0.020889, 0, 0.008356},
      {100, 7, 3.208704},      {-1, 0, 0.008356},           {0.150408, 3, 0.200544},
      {2.406528, 7, 3.208704}, {std::nan(""), 0, 0.008356},
  };
  for (const auto& c : cases) {
    t.SetGuideRateRightAscension(c.rate);
    EXPECT_EQ(Commands().back(), "setspeed?speed=" + std::to_string(c.index)) << c.rate;
    EXPECT_NEAR(t.GetGuideRateDeclination(), c.reads, 1e-12) << c.rate;
    t.SetGuideRateDeclination(c.rate);
    EXPECT_NEAR(t.GetGuideRateRightAscension(), c.reads, 1e-12) << c.rate;
  }
  t.SetGuideRateIndex(9);
  EXPECT_EQ(t.GetGuideRateDeclination(), 0.0);
  EXPECT_EQ(t.GetGuideRateRightAscension(), 0.0);
  t.SetGuideRateDeclination(0.05);
  EXPECT_EQ(Commands().back(), "setspeed?speed=1");
}

TEST_F(DriverMotionInRealTime, PulseGuideHoldsTheDirectionForTheDuration) {
  Telescope& t = Connected();
  EXPECT_EQ(t.IsPulseGuiding(), "False");
  std::string during;
  // Fires halfway through the pulse's wait, which lets timers run.
  const int owner = 0;
  platform::Apartment::Current().SetTimer(&owner, 1, 250, [&] {
    during = t.IsPulseGuiding();
    platform::Apartment::Current().KillTimer(&owner, 1);
  });
  const std::uint64_t before = sim_.journal().Count();
  t.PulseGuide(driver::GuideDirections::guideEast, 500);
  EXPECT_EQ(during, "True");
  EXPECT_EQ(t.IsPulseGuiding(), "False");
  const auto entries = sim_.journal().Entries();
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before].command, "move?east=1");
  EXPECT_EQ(entries[before + 1].command, "move?east=0");
  EXPECT_GE(entries[before + 1].time_ms - entries[before].time_ms, 499);
  EXPECT_FALSE(sim_.Mount().Held(sim::Direction::East));
}

// A guide pulse's stop opened its connection only at the pulse's end, so
// the mount moved on for the connect as well as the sending.
TEST_F(DriverMotion, APulsesStopConnectedOnlyAtThePulsesEnd) {
  UseScriptedController(Controller("RA=1+00&DEC=+10+00&GOTO=0"));
  Telescope& t = Connected();
  const std::size_t connections_before = scripted_->connections();
  std::atomic<bool> running{false};
  std::size_t opened_before_end = 0;
  // Moves the clock from outside the pulse's wait: 960 ms once the pulse
  // runs, then, once the controller has seen the stop's connection opened,
  // the last 40 ms. Each step is an event that the wait runs.
  std::thread mover([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!running && std::chrono::steady_clock::now() < give_up) {
      apartment_.Post([&] {
        if (!running && t.IsPulseGuiding() == "True") {
          running = true;
          clock_.Advance(960);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    while (scripted_->connections() < connections_before + 2 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    apartment_.Post([&] {
      opened_before_end = scripted_->connections();
      clock_.Advance(40);
    });
  });
  t.PulseGuide(driver::GuideDirections::guideEast, 1000);
  mover.join();
  apartment_.ProcessPendingEvents();  // the checks posted after the pulse ran
  EXPECT_EQ(t.IsPulseGuiding(), "False");
  EXPECT_EQ(opened_before_end, connections_before + 2) << "the start's and the stop's";
  const auto requests = scripted_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/move?east=0");
  EXPECT_EQ(requests.back().connection, opened_before_end) << "on the connection opened ahead";
  EXPECT_EQ(scripted_->connections(), opened_before_end);
}

struct PulseInputCase {
  std::int32_t direction;
  std::int32_t duration;
  const char* description;
};

TEST_F(DriverMotion, PulseGuideSentAnEmptyDirectionWordAndTookANegativeDuration) {
  Telescope& t = Connected();
  const PulseInputCase cases[] = {
      {7, 10,
       "Method PulseGuide Direction = 7 is outside of the valid range for this Property/Method."},
      {4, 10,
       "Method PulseGuide Direction = 4 is outside of the valid range for this Property/Method."},
      {-1, 10,
       "Method PulseGuide Direction = -1 is outside of the valid range for this Property/Method."},
      {2, -1,
       "Method PulseGuide Duration = -1 is outside of the valid range for this Property/Method."},
      {0, 600'001,
       "Method PulseGuide Duration = 600001 is outside of the valid range for this "
       "Property/Method."},
      {3, std::numeric_limits<std::int32_t>::min(), nullptr},
  };
  const std::uint64_t before = sim_.journal().Count();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.direction) + " " + std::to_string(c.duration));
    const auto error = ErrorOf([&] {
      automation::CallMethod(t, "PulseGuide",
                             {automation::Variant(c.direction), automation::Variant(c.duration)});
    });
    EXPECT_EQ(error.hresult(), diag::ErrInvalidValue);
    if (c.description != nullptr) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // With soft errors on the refusal is shown and nothing is sent either.
  t.SetSoftErrors(1);
  t.PulseGuide(static_cast<driver::GuideDirections>(7), 10);
  EXPECT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(sim_.journal().Count(), before) << "nothing was sent";
  EXPECT_EQ(t.IsPulseGuiding(), "False");
}

}  // namespace
}  // namespace torvik::testing
