// The status poll, its cache and the position members.
#include <cmath>
#include <functional>

#include "automation/runtime.hpp"
#include "diag/error_constants.hpp"
#include "diag/trace.hpp"
#include "driver_fixture.hpp"
#include "platform/util.hpp"

namespace torvik::testing {
namespace {

using DriverStatus = DriverTest;

using driver::Telescope;

// Checks how the status poll feeds the position members, how long its result is kept and what
// happens when a reply is unusable. This function builds the replies for a scripted controller
// with a fixed site and clock, so a test varies the status text alone and can work out the
// expected sky position. Reads within the polling interval share one poll, so a test that changes
// the status text advances clock_ before it reads again. The tests that count requests do so in
// the scripted commands or in a simulator's journal. Later groups check that commands make the
// kept values stale, and an azimuth at the edge of its range.
std::map<std::string, std::string> Controller(const std::string& status) {
  return {
      {"start", "OK"},
      {"version", "version=1.3"},
      {"getstatus", status},
      {"getplace", "longitude=E000+00&latitude=N35+00&timezone=0"},
      {"gettime", "time=2000+01+01+12+00+00"},  // sidereal time 18.697374558 h at longitude 0
  };
}

// Counts whole commands that are equal, so a command with arguments is not matched by its name
// alone.
std::size_t Count(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

TEST_F(DriverStatus, FirstStatusPollSendsStatusPlaceAndTimeInOrder) {
  UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"));
  Connected();
  const auto commands = ScriptedCommands();
  ASSERT_GE(commands.size(), 3u);
  // Only the tail is compared, as connecting sends other commands before the first poll.
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"getstatus", "getplace", "gettime"}));
}

struct RaCase {
  const char* ra;
  double hours;
};

TEST_F(DriverStatus, RightAscensionFromHoursPlusMinutesWithTheWrap) {
  // 5+34.5 is 5 + 34.5/60 = 5.575 hours. 24+00 is accepted and wraps to 0, and letters after the
  // minutes are ignored.
  const RaCase cases[] = {
      {"5+34.5", 5.575},  {"23+59.99", 23 + 59.99 / 60}, {"24+00", 0}, {"00+00.0", 0},
      {"12+30abc", 12.5},
  };
  for (const auto& c : cases) {
    UseScriptedController(
        Controller(std::string("RA=") + c.ra + "&DEC=-33+52.0&GOTO=0&STATE=SCOPE"));
    Telescope& t = Connected();
    EXPECT_NEAR(t.RightAscension(), c.hours, 1e-12) << c.ra;
    // The minutes carry the sign of the degrees: -33+52.0 is about -33.87, not -32.13.
    EXPECT_NEAR(t.Declination(), -(33 + 52 / 60.0), 1e-12);
  }
}

// Hour angle in hours, positive in the west; altitude and azimuth in degrees, with azimuth counted
// from north through east.
struct HorizonCase {
  double hour_angle;
  double altitude, azimuth;
};

TEST_F(DriverStatus, AltitudeAndAzimuthFromTheHourAngle) {
  // The sidereal time that the scripted clock and longitude give.
  const double lst = 18.697374558;
  // At declination 0 and latitude 35 the object crosses the meridian at 90 - 35 = 55 degrees, due
  // south. Six hours to either side it is on the horizon, due west or due east.
  const HorizonCase cases[] = {{0, 55, 180}, {6, 0, 270}, {-6, 0, 90}};
  for (const auto& c : cases) {
    double ra = lst - c.hour_angle;
    // An hour angle of -6 gives 24.697 hours, which has to be brought back to 0.697 before it is
    // written as a status text.
    if (ra >= 24) ra -= 24;
    // Six decimals of a minute are plenty: one minute of right ascension is 0.25 degrees, so the
    // rounding stays far below the tolerance of 1e-4.
    const std::string ra_text =
        std::to_string(static_cast<int>(ra)) + "+" + std::to_string((ra - std::floor(ra)) * 60);
    UseScriptedController(Controller("RA=" + ra_text + "&DEC=+00+00.0&GOTO=0&STATE=SCOPE"));
    Telescope& t = Connected();
    EXPECT_NEAR(t.Altitude(), c.altitude, 1e-4) << c.hour_angle;
    EXPECT_NEAR(t.Azimuth(), c.azimuth, 1e-4) << c.hour_angle;
  }
}

TEST_F(DriverStatus, PositionReadsWithinAnIntervalCauseOneStatusAndOneClockRequest) {
  SetSetting("Debug", "brisket");
  UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"));
  Telescope& t = Connected();
  // Makes the values read while connecting stale, so that the four reads start with a real poll.
  clock_.Advance(10'000);
  const auto before = ScriptedCommands();
  // Drops the lines of connecting, which would otherwise be counted below.
  diag::TraceList::Instance().Unload();
  t.RightAscension();
  t.Declination();
  t.Altitude();
  t.Azimuth();
  const auto after = ScriptedCommands();
  EXPECT_EQ(Count(after, "getstatus") - Count(before, "getstatus"), 1u);
  EXPECT_EQ(Count(after, "gettime") - Count(before, "gettime"), 1u);
  EXPECT_EQ(Count(after, "getplace"), Count(before, "getplace"));
  int cached = 0;
  for (const auto& line : diag::TraceList::Instance().Lines()) {
    if (line.substr(line.find('\t')) == "\tPollMount\tcached\t") ++cached;
  }
  // Four reads: the first one polls, the other three find its result.
  EXPECT_EQ(cached, 3);
}

TEST_F(DriverStatus, CacheStaysRightAcrossTheWrapOfTheMillisecondCounter) {
  // 0x200 ms further on, the first start passes 0x7FFFFFFF, where a signed 32-bit counter turns
  // negative, and the second passes 0xFFFFFFFF and goes on from 0x100.
  for (const std::int64_t start : {0x7FFF'FF00LL, 0xFFFF'FF00LL}) {
    platform::ManualClock clock(start);
    platform::Apartment apartment(clock);
    // Puts this clock in place of the fixture's until the end of the loop body.
    platform::ScopedApartment scope(apartment);
    driver::ResetProcessState();
    UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"));
    Telescope& t = Connected();
    const std::size_t polls = Count(ScriptedCommands(), "getstatus");
    // 0x200 is 512 ms, just over the interval of 500, so one step does both.
    clock.Advance(0x200);  // past the interval and across the jump of the 32-bit counter
    t.RightAscension();
    EXPECT_EQ(Count(ScriptedCommands(), "getstatus"), polls + 1) << std::hex << start;
    clock.Advance(499);
    t.RightAscension();
    EXPECT_EQ(Count(ScriptedCommands(), "getstatus"), polls + 1) << "fresh within the interval";
    clock.Advance(1);
    t.RightAscension();
    EXPECT_EQ(Count(ScriptedCommands(), "getstatus"), polls + 2) << "stale after it";
    // These objects were made under the clock and apartment of this pass, which end with the loop
    // body, so they have to go first.
    telescopes_.clear();
    driver::ResetProcessState();
  }
}

TEST_F(DriverStatus, PollingIntervalAbove327OverflowsAndZeroPollsEveryTime) {
  UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"));
  Telescope& t = Connected();
  // The interval counts tenths of a second and is multiplied by 100 in 16 bits: 328 gives 32800,
  // above 32767, while 327 gives 32700. The setter accepts the value, and the error comes with the
  // next read.
  t.SetPollingInterval(328);
  EXPECT_EQ(ErrorOf([&] { t.RightAscension(); }).hresult(), automation::kRtOverflow);
  t.SetPollingInterval(327);
  t.SetPollingInterval(0);
  const std::size_t polls = Count(ScriptedCommands(), "getstatus");
  t.RightAscension();
  t.RightAscension();
  // The clock stands still between the two reads, so with any interval above 0 they would share a
  // poll.
  EXPECT_EQ(Count(ScriptedCommands(), "getstatus"), polls + 2);
}

TEST_F(DriverStatus, FailedLaterPollKeepsTheCacheAndRenewsOnlyItsTimestamp) {
  UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=1&STATE=SCOPE"));
  Telescope& t = Connected();
  clock_.Advance(10'000);
  SetScriptedComment("getstatus", "");  // a comment with nothing in it: an empty body
  EXPECT_NEAR(t.RightAscension(), 5.575, 1e-12);
  // The flag comes from the GOTO=1 of the earlier poll, as the empty reply replaced nothing.
  EXPECT_TRUE(t.Slewing());
  EXPECT_TRUE(t.GetConnected());
}

TEST_F(DriverStatus, FirstPollWithoutReplyLeavesTheDriverDisconnected) {
  UseScriptedController(Controller(""));
  Telescope& t = Create();
  // Raises no error although the first poll gets nothing usable; the failure is visible in
  // GetConnected alone.
  t.SetConnected(true);
  EXPECT_FALSE(t.GetConnected());
}

TEST_F(DriverStatus, RaWithoutPlusFailsThePollAfterTheDeclinationWasStored) {
  UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"));
  Telescope& t = Connected();
  clock_.Advance(10'000);
  SetScriptedComment("getstatus", "RA=534.5&DEC=-10+00.0&GOTO=0&STATE=SCOPE");
  EXPECT_EQ(ErrorOf([&] { t.RightAscension(); }).hresult(), automation::kRtInvalidProcedureCall);
  SetScriptedComment("getstatus", "DEC=-20+00.0&GOTO=0&STATE=SCOPE");  // no RA at all
  // A missing field fails like one without a plus, even though the member asked for is the
  // declination.
  EXPECT_EQ(ErrorOf([&] { t.Declination(); }).hresult(), automation::kRtInvalidProcedureCall);
  SetScriptedComment("getstatus", "RA=1+00&DEC=-30+00.0&GOTO=0&STATE=SCOPE");
  // The clock has not moved since the first failure, so a failed poll must leave the values stale
  // for this read to reach the corrected text.
  EXPECT_NEAR(t.Declination(), -30, 1e-12);
}

// The simulator's malformed:DEC gave Declination 4170 with ErrorNumber 0.
TEST_F(DriverStatus, MalformedDecGaveDeclination4170WithNoError) {
  UseScriptedController(Controller("RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"));
  Telescope& t = Connected();
  // -90+30.0 is -90.5 and +90+00.6 is 90.01, both just past a pole, and 5+99999 is about 1671.65
  // hours. Well-formed text is thus not enough: the resulting value has to be in range.
  const char* bad[] = {
      "RA=5+34.5&DEC=+4170+00.0&GOTO=0&STATE=SCOPE", "RA=5+34.5&DEC=-90+30.0&GOTO=0&STATE=SCOPE",
      "RA=5+34.5&DEC=+90+00.6&GOTO=0&STATE=SCOPE",   "RA=48+00.0&DEC=+10+00.0&GOTO=0&STATE=SCOPE",
      "RA=-1+00.0&DEC=+10+00.0&GOTO=0&STATE=SCOPE",  "RA=5+99999&DEC=+10+00.0&GOTO=0&STATE=SCOPE",
  };
  for (const char* status : bad) {
    SCOPED_TRACE(status);
    // Without this step a status could be answered from the cache and its text never looked at.
    clock_.Advance(10'000);
    SetScriptedComment("getstatus", status);
    // Reading the declination also fails for a bad right ascension, because one poll checks both.
    EXPECT_EQ(ErrorOf([&] { t.Declination(); }).hresult(), automation::kRtInvalidProcedureCall);
  }
  // The poles themselves are allowed, as is the last tenth of a minute before 24 hours.
  const char* good[] = {"RA=0+00.0&DEC=+90+00.0&GOTO=0&STATE=SCOPE",
                        "RA=23+59.9&DEC=-90+00.0&GOTO=0&STATE=SCOPE"};
  for (const char* status : good) {
    SCOPED_TRACE(status);
    clock_.Advance(10'000);
    SetScriptedComment("getstatus", status);
    EXPECT_NO_THROW(t.Declination());
  }
}

TEST_F(DriverStatus, SlewingFollowsTheGotoFlagAndChecksTheConnectionFirst) {
  // Only the exact text "1" means slewing; other values and a missing field count as false.
  const std::pair<const char*, bool> cases[] = {
      {"GOTO=1", true}, {"GOTO=0", false}, {"GOTO=2", false}, {"GOTO=true", false}, {"X=1", false},
  };
  for (const auto& [field, slewing] : cases) {
    UseScriptedController(
        Controller(std::string("RA=5+34.5&DEC=+45+10.0&") + field + "&STATE=SCOPE"));
    Telescope& t = Connected();
    EXPECT_EQ(t.Slewing(), slewing) << field;
    EXPECT_EQ(t.MountState(), "SCOPE");
    t.SetConnected(false);
    // The last poll is still recent here, but without a connection the member raises an error
    // instead of handing out the kept flag.
    EXPECT_EQ(ErrorOf([&] { t.Slewing(); }).hresult(), diag::ErrNotConnected);
  }
}

TEST_F(DriverStatus, PositionFromTheSimulatorReadsBackWhatItReports) {
  Telescope& t = Connected();
  const auto mount = sim_.Mount();
  // The tolerance is a tenth of a minute, in hours here and in degrees for the declination.
  EXPECT_NEAR(t.RightAscension(), mount.ra_hours, 0.1 / 60);
  EXPECT_NEAR(t.Declination(), mount.dec_degrees, 0.1 / 60);
  EXPECT_NEAR(t.GetSiteLongitude(), 135.5, 1e-12);
}

}  // namespace
}  // namespace torvik::testing

namespace torvik::testing {
namespace {

TEST_F(DriverStatus,
       ClientReadingFivePositionMembersAt50HzForAMinuteStaysWithinOnePollPerInterval) {
  Telescope& t = Connected();
  const std::uint64_t before = sim_.journal().Count();
  // 3000 ticks of 20 ms are the 60,000 ms that the number of intervals below is worked out from.
  for (int tick = 0; tick < 50 * 60; ++tick) {
    t.RightAscension();
    t.Declination();
    t.Altitude();
    t.Azimuth();
    t.Slewing();
    clock_.Advance(20);
  }
  std::size_t status = 0, time = 0, other = 0;
  const auto entries = sim_.journal().Entries();
  // Skips the entries made while connecting, so only the client's reads are counted.
  for (auto it = entries.begin() + static_cast<std::ptrdiff_t>(before); it != entries.end(); ++it) {
    if (it->command == "getstatus") {
      ++status;
    } else if (it->command == "gettime") {
      ++time;
    } else {
      ++other;
    }
  }
  const std::size_t intervals = 60'000 / 500;
  EXPECT_LE(status, intervals);
  EXPECT_LE(time, intervals);
  // With 120 intervals, 119 polls are the least that regular renewal allows, one interval being
  // left for where the minute begins and ends.
  EXPECT_GE(status, intervals - 1) << "the cache must not go stale for longer either";
  // The site in particular is not asked for again.
  EXPECT_EQ(other, 0u);
}

}  // namespace
}  // namespace torvik::testing

namespace torvik::testing {
namespace {

using DriverFreshValues = DriverTest;

// A command to run and the position that must be read right after it, in hours and degrees.
struct FreshCase {
  const char* command;
  std::function<void(driver::Telescope&)> run;
  double ra;
  double dec;
};

TEST_F(DriverFreshValues, ReadsRightAfterACommandAnsweredFromTheCacheOfBeforeIt) {
  // A controller on the test's clock: nothing moves unless the test says.
  sim::Simulator still(
      sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 1.0}, .clock = &clock_});
  still.Start();
  SetSetting("Port", std::to_string(still.port()));
  SetSetting("Polling Interval", "50");  // 5 s
  const FreshCase cases[] = {
      {"SyncToCoordinates", [](driver::Telescope& t) { t.SyncToCoordinates(12.5, 85.0); }, 12.5,
       85.0},
      {"SyncToTarget",
       [](driver::Telescope& t) {
         t.SetTargetRightAscension(3.25);
         t.SetTargetDeclination(-20.0);
         t.SyncToTarget();
       },
       3.25, -20.0},
  };
  // clock_ stays still in this loop, so the position read before the command is still young enough
  // to be reused. The expected values can come only from a poll made after the command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    driver::Telescope& t = Connected();
    t.RightAscension();  // the cache is fresh from here
    c.run(t);
    EXPECT_DOUBLE_EQ(t.RightAscension(), c.ra);
    EXPECT_DOUBLE_EQ(t.Declination(), c.dec);
  }

  // A slew: the first read after the command asks the controller again.
  driver::Telescope& t = Connected();
  const double start_dec = t.Declination();
  const std::uint64_t before = still.journal().Count();
  t.SlewToCoordinatesAsync(t.RightAscension(), start_dec + 10.0);
  clock_.Advance(2'000);  // 2 degrees of 10, within the polling interval
  EXPECT_NEAR(t.Declination(), start_dec + 2.0, 0.01);
  // One new entry would be the goto alone; more than one means that the read really asked.
  EXPECT_GT(still.journal().Count(), before + 1) << "a status after the goto";

  // The clock: a written time reads back at once.
  const automation::Date written = automation::DateFromParts(2026, 12, 22, 7, 8, 5);
  // Fills the clock cache with the old time, which the read after the write must not return.
  t.GetUTCDate();
  t.SetUTCDate(written);
  EXPECT_DOUBLE_EQ(t.GetUTCDate().days, written.days);
}

}  // namespace
}  // namespace torvik::testing

namespace torvik::testing {
namespace {

using DriverNumberEdges = DriverTest;

TEST_F(DriverNumberEdges, AzimuthRead360AtHourAngle12) {
  UseScriptedController(Controller("RA=6+00&DEC=+10+00&GOTO=0"));
  // The scripted clock and site are fixed, so this value also holds for the objects connected
  // further down.
  const double lst = Connected().SiderealTime();
  // Minutes that put the hour angle at exactly 12 h, as the driver reads
  // them: hours plus minutes / 60.
  double minutes = (lst - 12 - 6) * 60;
  // Rounding can leave the hour angle a few units in the last place beside 12. Each step moves the
  // minutes to the next double in the direction that closes the gap; 64 steps bound the search.
  for (int i = 0; i < 64 && lst - (6 + minutes / 60) != 12.0; ++i) {
    minutes = std::nextafter(minutes, lst - (6 + minutes / 60) > 12.0 ? 1e9 : -1e9);
  }
  // Makes sure the edge was really reached; beside it the test could pass without touching it.
  ASSERT_EQ(lst - (6 + minutes / 60), 12.0);
  char ra[64];
  // 17 significant digits bring the same double back when the text is read, so the hour angle
  // stays exactly 12.
  std::snprintf(ra, sizeof ra, "RA=6+%.17g", minutes);
  // At latitude 35 and hour angle 12 the first and the last of these lie due north, where the
  // azimuth jumps between 360 and 0; -45 lies due south.
  for (const char* dec : {"+10+00", "-45+00", "+60+00"}) {
    SCOPED_TRACE(dec);
    SetScriptedComment("getstatus", std::string(ra) + "&DEC=" + dec + "&GOTO=0");
    Telescope& t = Connected();
    const double azimuth = t.Azimuth();
    EXPECT_GE(azimuth, 0.0);
    // The range is half open: due north has to read as 0, not as 360.
    EXPECT_LT(azimuth, 360.0);
  }
}

}  // namespace
}  // namespace torvik::testing
