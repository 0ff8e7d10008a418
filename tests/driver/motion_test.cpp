// Targets, slews, syncs, homing, the side of the pier, guide rates and
// pulse guiding, against what the controller received.
#include <cmath>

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
      {"1", false, {"stop", "stop", "stop", "gotoradec?RA=05+34.5&DEC=-33+52.0"}},
      {"0", true, {"align?RA=05+34.5&DEC=-33+52.0"}},
      {"1", true, {"stop", "stop", "stop", "align?RA=05+34.5&DEC=-33+52.0"}},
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

TEST_F(DriverMotion, SideOfPierFromSiderealTimeMinusRightAscensionUnreduced) {
  // At 2000-01-01 12:00 UT the sidereal time is 280.46061837 degrees plus
  // the longitude.
  const PierCase cases[] = {
      {"E154+32.3690", 5.0, "05+00.0", PierSides::pierEast},
      {"E094+32.3690", 1.0, "23+00.0", PierSides::pierWest},  // -22 h, not reduced
  };
  for (const auto& c : cases) {
    UseScriptedController(
        Controller(std::string("RA=") + c.ra + "&DEC=+10+00&GOTO=0",
                   std::string("longitude=") + c.longitude + "&latitude=N35+00&timezone=0"));
    Telescope& t = Connected();
    ASSERT_NEAR(t.SiderealTime(), c.sidereal_hours, 1e-4);
    EXPECT_EQ(t.GetSideOfPier(), c.side) << c.longitude;
    for (double dec : {-80.0, 0.0, 80.0}) {
      EXPECT_EQ(t.DestinationSideOfPier(c.sidereal_hours - 0.5, dec), PierSides::pierEast);
      EXPECT_EQ(t.DestinationSideOfPier(c.sidereal_hours + 0.5, dec), PierSides::pierWest);
    }
  }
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
  EXPECT_FALSE(sim_.Mount().Held(sim::Direction::kEast));

  // A direction outside the enumeration sends an empty direction word.
  automation::CallMethod(
      t, "PulseGuide",
      {automation::Variant(std::int32_t{4}), automation::Variant(std::int32_t{10})});
  const auto last = sim_.journal().Entries();
  EXPECT_EQ(last[last.size() - 2].command, "move?=1");
  EXPECT_EQ(last.back().command, "move?=0");
}

}  // namespace
}  // namespace torvik::testing
