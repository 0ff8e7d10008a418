// The mount model's rules, seen the way the driver sees them: over HTTP from
// a simulator on a loopback port, with time stepped by a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/simulator.hpp"
#include "sim_client.hpp"

namespace torvik::sim {
namespace {

using testing::ClientResult;
using testing::SimHarness;

// These tests send command strings to a fresh simulator and compare the text of its answers, often
// checking the same fact again through the Mount() snapshot or the journal. Comment() gives an
// answer's bare text, such as "OK", and Ask() gives it split into named fields. The harness's
// clock moves only when a test calls Advance, so positions and times can be compared as exact
// strings. Order matters: the state word starts as INIT, where gotoradec, align and home are
// refused until "start" has been sent, while setplace is accepted only there.
constexpr std::string_view kGotoM31 = "gotoradec?RA=00+42.7&DEC=+41+16.0";
// Well formed, like the goto above, so the state word alone decides whether it is accepted. The
// plus signs go out as they are: a goto with one written as %2B is refused as ERROR=ARGUMENT
// further down.
constexpr std::string_view kSetPlace = "setplace?longitude=E135+30&latitude=N35+05&timezone=9";

// A harness already out of INIT.
struct WorkingHarness : SimHarness {
  // The options must go to the base, since the simulator has to be set up before it can answer
  // "start". The check is an EXPECT because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor. That "start" is also the first entry in the journal, which
  // tests that count entries must allow for.
  explicit WorkingHarness(const std::function<void(SimulatorOptions&)>& configure = {})
      : SimHarness(configure) {
    EXPECT_EQ(Comment("start"), "OK");
  }
};

// Get is used here instead of Comment or Ask because the whole body is under test: the HTML
// wrapper, the field order and the number formats. The values are also the defaults the other
// tests start from: RA 0, DEC 0, INIT and latitude N35+40.
TEST(SimCommands, AnswersInTheControllersEnvelope) {
  SimHarness harness;
  const ClientResult status = harness.Get("getstatus");
  ASSERT_TRUE(status.answered()) << status.error.message();
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.header("content-type"), "text/html");
  EXPECT_EQ(status.body,
            "<html><body><!--RA=00+00.0&DEC=+00+00.0&GOTO=0&STATE=INIT--></body></html>");
  EXPECT_EQ(harness.Get("start").body, "<html><body><!--OK--></body></html>");
  EXPECT_EQ(harness.Get("version").body, "<html><body><!--version=1.3--></body></html>");
  EXPECT_EQ(harness.Get("getplace").body,
            "<html><body><!--longitude=E135+30&latitude=N35+40&timezone=9--></body></html>");
  EXPECT_EQ(harness.Get("nosuchcommand").body, "<html><body><!--ERROR=UNKNOWN--></body></html>");
}

TEST(SimStateWord, StateWordFollowsStartAndReset) {
  SimHarness harness;
  EXPECT_EQ(harness.Ask("getstatus")["STATE"], "INIT");
  EXPECT_EQ(harness.Comment("start"), "OK");
  EXPECT_EQ(harness.Ask("getstatus")["STATE"], "SCOPE");
  // A second "start" is accepted and leaves the state at SCOPE. The state is then read from
  // Mount(), so the snapshot and the HTTP answer are both covered.
  EXPECT_EQ(harness.Comment("start"), "OK");
  EXPECT_EQ(harness.simulator.Mount().state, "SCOPE");
  EXPECT_EQ(harness.Comment("reset?reset"), "OK");
  EXPECT_EQ(harness.Ask("getstatus")["STATE"], "INIT");
}

// The two columns say only whether the state word lets a command through: an answer other than
// ERROR=MODE counts as let through. Just four commands depend on the state. setplace needs INIT,
// while gotoradec, align and home need it to be over.
TEST(SimStateWord, StateWordDecidesWhatIsAccepted) {
  struct Case {
    std::string command;
    bool in_init;
    bool outside_init;
  };
  const std::vector<Case> cases{
      {"start", true, true},
      {"version", true, true},
      {"getstatus", true, true},
      {"getplace", true, true},
      {"gettime", true, true},
      {"settime?time2006+07+14+21+05+09", true, true},
      {"stop", true, true},
      {"setspeed?speed=3", true, true},
      {"move?east=1", true, true},
      {"move?north=0&south=0&east=0&west=0", true, true},
      {"reset?reset", true, true},
      {std::string(kSetPlace), true, false},
      {std::string(kGotoM31), false, true},
      {"align?RA=00+42.7&DEC=+41+16.0", false, true},
      {"home?home", false, true},
  };
  for (const Case& c : cases) {
    // Both harnesses are new for each command, because "start" and "reset?reset" change the very
    // state that the next row relies on.
    SimHarness init;
    EXPECT_EQ(init.Comment(c.command) != "ERROR=MODE", c.in_init) << "INIT: " << c.command;
    WorkingHarness working;
    EXPECT_EQ(working.Comment(c.command) != "ERROR=MODE", c.outside_init) << "SCOPE: " << c.command;
  }
}

TEST(SimStateWord, SetplaceChangesTheSiteOnlyInInit) {
  SimHarness harness;
  ASSERT_EQ(harness.Comment("start"), "OK");
  // West, south and a negative time zone all differ from the defaults in letter or sign, so a site
  // that was only partly stored would show up below.
  const std::string west = "setplace?longitude=W005+07&latitude=S33+52&timezone=-5";
  EXPECT_EQ(harness.Comment(west), "ERROR=MODE");
  // The refused command must leave the old site in place, not just answer with an error.
  EXPECT_EQ(harness.Ask("getplace")["longitude"], "E135+30");

  // The setup dialog's way: reset, then write the site while in INIT.
  ASSERT_EQ(harness.Comment("reset?reset"), "OK");
  EXPECT_EQ(harness.Comment(west), "OK");
  // Ask returns the fields of one answer, so the place has to be asked for again after each
  // setplace.
  auto place = harness.Ask("getplace");
  EXPECT_EQ(place["longitude"], "W005+07");
  EXPECT_EQ(place["latitude"], "S33+52");
  EXPECT_EQ(place["timezone"], "-5");
  EXPECT_EQ(harness.simulator.Mount().latitude, "S33+52");

  // No reset is needed before this one: setplace does not leave INIT. The time zone may have a
  // fraction, and it is read back as it was written.
  EXPECT_EQ(harness.Comment("setplace?longitude=E135+30&latitude=N35+05&timezone=5.5"), "OK");
  place = harness.Ask("getplace");
  EXPECT_EQ(place["latitude"], "N35+05");
  EXPECT_EQ(place["timezone"], "5.5");
}

TEST(SimCommands, RefusesMalformedCommandsAsADeviceWould) {
  struct Case {
    bool working;  // out of INIT first
    std::string command;
    std::string comment;
  };
  // Rows marked false run in INIT and rows marked true after "start". The malformed gotoradec,
  // align and home arguments are mostly tried after "start", so that the state word is not what
  // refuses them. Some rows are right in form but wrong in value: February 30, speed 8, RA 24+30.0
  // and DEC +91. Others differ by little from what is accepted: settime takes "time2006+..." with
  // no equals sign, and command and argument names are case sensitive.
  const std::vector<Case> cases{
      {false, "frobnicate", "ERROR=UNKNOWN"},
      {false, "", "ERROR=UNKNOWN"},
      {false, "GETSTATUS", "ERROR=UNKNOWN"},
      {false, "getstatus?x=1", "ERROR=ARGUMENT"},
      {false, "start?now", "ERROR=ARGUMENT"},
      {false, "settime?time=2006+07+14+21+05+09", "ERROR=ARGUMENT"},
      {false, "settime?2006+07+14+21+05+09", "ERROR=ARGUMENT"},
      {false, "settime?time2006+02+30+21+05+09", "ERROR=ARGUMENT"},
      {false, "settime?timeYYYY+MM+DD+hh+mm+ss", "ERROR=ARGUMENT"},
      {false, "setspeed?speed=8", "ERROR=ARGUMENT"},
      {false, "setspeed?speed=", "ERROR=ARGUMENT"},
      {false, "setspeed?speed=1&speed=2", "ERROR=ARGUMENT"},
      {false, "setspeed", "ERROR=ARGUMENT"},
      {false, "move?up=1", "ERROR=ARGUMENT"},
      {false, "move?=1", "ERROR=ARGUMENT"},  // a direction outside 0-3 leaves the word empty
      {false, "move?east=2", "ERROR=ARGUMENT"},
      {false, "move?east=1&east=0", "ERROR=ARGUMENT"},
      {false, "move?", "ERROR=ARGUMENT"},
      {false, "reset", "ERROR=ARGUMENT"},
      {false, "home?away", "ERROR=ARGUMENT"},
      {false, "setplace?longitude=X135+30&latitude=N35+05&timezone=9", "ERROR=ARGUMENT"},
      {false, "setplace?longitude=E135+30&latitude=N3505&timezone=9", "ERROR=ARGUMENT"},
      {false, "setplace?longitude=E135+30&latitude=N35+05", "ERROR=ARGUMENT"},
      {false, "setplace?longitude=E135+30&latitude=N35+05&timezone=nine", "ERROR=ARGUMENT"},
      {false, std::string(kSetPlace) + "&x=1", "ERROR=ARGUMENT"},
      {false, std::string(kGotoM31), "ERROR=MODE"},
      {false, "align?RA=00+42.7&DEC=+41+16.0", "ERROR=MODE"},
      {false, "home?home", "ERROR=MODE"},
      {true, "gotoradec?RA=05+34.5", "ERROR=ARGUMENT"},
      {true, "gotoradec?RA=24+30.0&DEC=+45+10.0", "ERROR=ARGUMENT"},
      {true, "gotoradec?RA=05+34.5&DEC=+91+00.0", "ERROR=ARGUMENT"},
      {true, "gotoradec?RA=0534.5&DEC=+45+10.0", "ERROR=ARGUMENT"},
      {true, "gotoradec?RA=05%2B34.5&DEC=+45+10.0", "ERROR=ARGUMENT"},
      {true, "gotoradec?ra=05+34.5&dec=+45+10.0", "ERROR=ARGUMENT"},
      {true, "gotoradec?RA=05+34.5&DEC=+45+10.0&X=1", "ERROR=ARGUMENT"},
      {true, "align?RA=05+34.5&DEC=4510", "ERROR=ARGUMENT"},
      {true, "home", "ERROR=ARGUMENT"},
      {true, std::string(kSetPlace), "ERROR=MODE"},
  };
  for (const Case& c : cases) {
    // A new harness per row keeps one command from affecting the next and lets the row choose its
    // state.
    SimHarness harness;
    if (c.working) {
      ASSERT_EQ(harness.Comment("start"), "OK");
    }
    // Taken after the optional "start", so a working row is compared with SCOPE and not with INIT.
    const MountSnapshot before = harness.simulator.Mount();
    EXPECT_EQ(harness.Comment(c.command), c.comment) << c.command;
    // A refused command changes nothing.
    const MountSnapshot after = harness.simulator.Mount();
    EXPECT_EQ(after.state, before.state) << c.command;
    EXPECT_FALSE(after.slewing) << c.command;
    EXPECT_EQ(after.longitude, before.longitude) << c.command;
    // The times can be compared for equality because the manual clock is not advanced between the
    // two snapshots. A settime that was refused but still applied would show here.
    EXPECT_EQ(after.controller_time, before.controller_time) << c.command;
    EXPECT_EQ(after.guide_speed, before.guide_speed) << c.command;
    const auto entries = harness.simulator.journal().Entries();
    ASSERT_FALSE(entries.empty());
    // The last entry is the one to look at, since in working rows the journal also holds the
    // earlier "start".
    EXPECT_EQ(entries.back().outcome, Outcome::Refused) << c.command;
  }
}

TEST(SimCommands, ReportsTheFirmwareVersionThatIsSet) {
  SimHarness harness([](SimulatorOptions& options) { options.mount.firmware_version = "1.2B25"; });
  EXPECT_EQ(harness.Ask("version")["version"], "1.2B25");
  // The version can be changed while the simulator is serving, and the next answer already carries
  // the new one.
  harness.simulator.SetFirmwareVersion("1.2B26");
  EXPECT_EQ(harness.Ask("version")["version"], "1.2B26");
  EXPECT_EQ(harness.simulator.Mount().firmware_version, "1.2B26");
}

// Both axes run at the full rate independently. After 5000 ms each has moved 20 degrees, which is
// +20+00.0 in DEC and 20 / 15 hours, or 01+20.0, in RA. RA is done at 30 / 4 = 7.5 s and DEC at 45
// / 4 = 11.25 s, and GOTO stays 1 until the slower axis arrives. One millisecond earlier DEC is
// 44.996 degrees, which is 44+59.76 and reads +44+59.8.
TEST(SimSlewing, GotoSlewTakesTimeAtTheSlewRate) {
  WorkingHarness harness;  // 4 degrees per second, from RA 0 DEC 0
  ASSERT_EQ(harness.Comment("gotoradec?RA=02+00.0&DEC=+45+00.0"), "OK");
  struct Step {
    std::int64_t at_ms;  // since the goto
    std::string ra;
    std::string dec;
    std::string slewing;
  };
  // RA has 30 degrees to go, DEC 45: both move at once, RA arrives first.
  const std::vector<Step> steps{
      {0, "00+00.0", "+00+00.0", "1"},     {5000, "01+20.0", "+20+00.0", "1"},
      {7500, "02+00.0", "+30+00.0", "1"},  {11249, "02+00.0", "+44+59.8", "1"},
      {11250, "02+00.0", "+45+00.0", "0"}, {60000, "02+00.0", "+45+00.0", "0"},
  };
  std::int64_t now = 0;
  for (const Step& step : steps) {
    // The table gives times since the goto but Advance takes a difference, so the rows must stay
    // in rising order of time.
    harness.clock.Advance(step.at_ms - now);
    now = step.at_ms;
    auto status = harness.Ask("getstatus");
    EXPECT_EQ(status["RA"], step.ra) << step.at_ms;
    EXPECT_EQ(status["DEC"], step.dec) << step.at_ms;
    EXPECT_EQ(status["GOTO"], step.slewing) << step.at_ms;
    EXPECT_EQ(harness.simulator.Mount().slewing, step.slewing == "1") << step.at_ms;
  }
}

// RA is a circle of 24 hours, so a slew may have to cross zero. From 23 h to 1 h the mount goes up
// through 0: after 1875 ms it has moved 7.5 degrees, or 30 minutes, and reads 23+30.0. The long
// way would take it down through 22 h. From 1 h to 23 h it goes down, and 5625 ms is 22.5 degrees
// or 90 minutes, which also ends at 23+30.0.
TEST(SimSlewing, GotoTakesTheShortWayRound) {
  struct Case {
    double from_ra_hours;
    std::string goto_ra;
    std::int64_t at_ms;
    std::string ra;
  };
  // Two hours of RA is 30 degrees: 7.5 s at 4 degrees per second.
  const std::vector<Case> cases{
      {23.0, "01+00.0", 1875, "23+30.0"}, {23.0, "01+00.0", 3750, "00+00.0"},
      {23.0, "01+00.0", 7500, "01+00.0"}, {1.0, "23+00.0", 1875, "00+30.0"},
      {1.0, "23+00.0", 5625, "23+30.0"},  {1.0, "23+00.0", 7500, "23+00.0"},
  };
  for (const Case& c : cases) {
    // The starting RA is set through the options, so no goto or align is needed first. DEC starts
    // and ends at 0, which leaves RA as the only axis in motion.
    WorkingHarness harness(
        [&](SimulatorOptions& options) { options.mount.ra_hours = c.from_ra_hours; });
    ASSERT_EQ(harness.Comment("gotoradec?RA=" + c.goto_ra + "&DEC=+00+00.0"), "OK");
    harness.clock.Advance(c.at_ms);
    EXPECT_EQ(harness.Ask("getstatus")["RA"], c.ra) << c.from_ra_hours << " to " << c.goto_ra;
  }
}

TEST(SimSlewing, StopEndsASlewWhereItIs) {
  WorkingHarness harness;
  ASSERT_EQ(harness.Comment("gotoradec?RA=02+00.0&DEC=+45+00.0"), "OK");
  harness.clock.Advance(5000);
  EXPECT_EQ(harness.Comment("stop"), "OK");
  // The first pass reads the position right at the stop, the second 10 s later. At the stop RA had
  // 10 degrees left and DEC 25, at most 6.25 s of travel, so a slew that was still running would
  // have arrived by the second reading.
  for (const std::int64_t later : {0, 10'000}) {
    harness.clock.Advance(later);
    auto status = harness.Ask("getstatus");
    EXPECT_EQ(status["RA"], "01+20.0");
    EXPECT_EQ(status["DEC"], "+20+00.0");
    EXPECT_EQ(status["GOTO"], "0");
  }
  EXPECT_EQ(harness.Comment("stop"), "OK");  // with nothing to stop
}

// The letter of the site's latitude picks the pole: N35+40 sends DEC to +90 and S33+52 to -90. At
// 4 degrees per second the 45 degrees north take 11.25 s and the 135 degrees south 33.75 s. RA
// must not change on the way.
TEST(SimSlewing, HomeSlewsToThePoleAtTheCurrentRa) {
  struct Case {
    std::string latitude;
    std::int64_t at_ms;
    std::string dec;
    std::string slewing;
  };
  // From DEC +45: 45 degrees to the north pole, 135 to the south one.
  const std::vector<Case> cases{
      {"N35+40", 5000, "+65+00.0", "1"},  {"N35+40", 11250, "+90+00.0", "0"},
      {"S33+52", 5000, "+25+00.0", "1"},  {"S33+52", 33749, "-89+59.8", "1"},
      {"S33+52", 33750, "-90+00.0", "0"},
  };
  for (const Case& c : cases) {
    WorkingHarness harness([&](SimulatorOptions& options) { options.mount.latitude = c.latitude; });
    // align puts the mount at a known position at once, without a slew and without advancing the
    // clock, so at_ms counts from the home command alone.
    ASSERT_EQ(harness.Comment("align?RA=02+00.0&DEC=+45+00.0"), "OK");
    ASSERT_EQ(harness.Comment("home?home"), "OK");
    EXPECT_EQ(harness.Ask("getstatus")["GOTO"], "1");
    harness.clock.Advance(c.at_ms);
    auto status = harness.Ask("getstatus");
    EXPECT_EQ(status["RA"], "02+00.0") << c.latitude << " " << c.at_ms;
    EXPECT_EQ(status["DEC"], c.dec) << c.latitude << " " << c.at_ms;
    EXPECT_EQ(status["GOTO"], c.slewing) << c.latitude << " " << c.at_ms;
  }
}

TEST(SimSlewing, AlignMovesTheReportedPositionAndEndsASlew) {
  WorkingHarness harness;
  ASSERT_EQ(harness.Comment("align?RA=05+34.5&DEC=-33+52.0"), "OK");
  auto status = harness.Ask("getstatus");
  EXPECT_EQ(status["RA"], "05+34.5");
  EXPECT_EQ(status["DEC"], "-33+52.0");
  EXPECT_EQ(status["GOTO"], "0");

  // From DEC -33+52.0 to +41+16.0 is about 75 degrees, nearly 19 s of travel, so the second align
  // comes in mid-slew, after 2 s. Had it left the slew running, the 60 s that follow would have
  // carried the mount away from the aligned position.
  ASSERT_EQ(harness.Comment(kGotoM31), "OK");
  harness.clock.Advance(2000);
  ASSERT_EQ(harness.Comment("align?RA=12+00.0&DEC=+10+00.0"), "OK");
  harness.clock.Advance(60'000);
  status = harness.Ask("getstatus");
  EXPECT_EQ(status["RA"], "12+00.0");
  EXPECT_EQ(status["DEC"], "+10+00.0");
  EXPECT_EQ(status["GOTO"], "0");
}

// The distance is speed times held time. Speed 7 for 10 s is 32.08704 degrees, or 32+05.2. Speed 4
// for 30 s is 12.03264 degrees, which is 48.1 minutes of RA. East adds to RA and west subtracts,
// wrapping below zero to 23+11.9. Speed 7 north for 40 s would be 128 degrees, but DEC is held at
// +90.
TEST(SimGuiding, GuideMovesRunAtTheChosenSpeedWhileHeld) {
  struct Case {
    int speed;
    std::string direction;
    Direction held;
    std::int64_t held_ms;
    std::string ra;
    std::string dec;
  };
  // Speed 7 is 768 x 0.004178 = 3.208704 degrees per second, 4 is 0.401088, 0 is 0.008356.
  const std::vector<Case> cases{
      {7, "north", Direction::North, 10'000, "00+00.0", "+32+05.2"},
      {7, "south", Direction::South, 10'000, "00+00.0", "-32+05.2"},
      {4, "east", Direction::East, 30'000, "00+48.1", "+00+00.0"},
      {4, "west", Direction::West, 30'000, "23+11.9", "+00+00.0"},
      {0, "north", Direction::North, 60'000, "00+00.0", "+00+30.1"},
      {7, "north", Direction::North, 40'000, "00+00.0", "+90+00.0"},  // stops at the pole
  };
  for (const Case& c : cases) {
    WorkingHarness harness;
    ASSERT_EQ(harness.Comment("setspeed?speed=" + std::to_string(c.speed)), "OK");
    ASSERT_EQ(harness.Comment("move?" + c.direction + "=1"), "OK");
    // The command names the direction as text and the snapshot as a Direction, so each row carries
    // both. This checks that the two match.
    EXPECT_TRUE(harness.simulator.Mount().Held(c.held));
    harness.clock.Advance(c.held_ms);
    ASSERT_EQ(harness.Comment("move?" + c.direction + "=0"), "OK");
    // Released: the mount stays put, tracking keeps RA and DEC.
    harness.clock.Advance(30'000);
    auto status = harness.Ask("getstatus");
    EXPECT_EQ(status["RA"], c.ra) << c.speed << " " << c.direction;
    EXPECT_EQ(status["DEC"], c.dec) << c.speed << " " << c.direction;
    EXPECT_EQ(status["GOTO"], "0");
    // A value-initialized array is all false, meaning that no direction is held.
    EXPECT_EQ(harness.simulator.Mount().held, (std::array<bool, 4>{}));
  }
}

// The distance covered so far has to be settled at the old speed before the new one applies:
// 0.08356 + 32.08704 = 32.1706 degrees, which reads +32+10.2. Applying speed 7 to the full 20 s
// would give about 64 degrees.
TEST(SimGuiding, ASpeedChangeWhileHeldCountsFromThen) {
  WorkingHarness harness;
  ASSERT_EQ(harness.Comment("setspeed?speed=0"), "OK");
  ASSERT_EQ(harness.Comment("move?north=1"), "OK");
  harness.clock.Advance(10'000);  // 0.08356 degrees
  ASSERT_EQ(harness.Comment("setspeed?speed=7"), "OK");
  harness.clock.Advance(10'000);  // 32.08704 degrees
  EXPECT_EQ(harness.Ask("getstatus")["DEC"], "+32+10.2");
  EXPECT_EQ(harness.simulator.Mount().guide_speed, 7);
}

TEST(SimGuiding, ReleasingAllDirectionsEndsEveryGuideMove) {
  WorkingHarness harness;
  ASSERT_EQ(harness.Comment("setspeed?speed=7"), "OK");
  ASSERT_EQ(harness.Comment("move?north=1"), "OK");
  ASSERT_EQ(harness.Comment("move?east=1"), "OK");
  EXPECT_TRUE(harness.simulator.Mount().Held(Direction::North));
  EXPECT_TRUE(harness.simulator.Mount().Held(Direction::East));
  harness.clock.Advance(1000);
  // One command can name all four directions, and releasing those that are not held is no error.
  // North and east have both been held for exactly 1 s at this point.
  ASSERT_EQ(harness.Comment("move?north=0&south=0&east=0&west=0"), "OK");
  EXPECT_EQ(harness.simulator.Mount().held, (std::array<bool, 4>{}));
  const auto released = harness.Ask("getstatus");
  harness.clock.Advance(60'000);
  const auto later = harness.Ask("getstatus");
  // Equal readings a minute apart show that the motion has ended; the fixed values after it show
  // that it ended at the right place. The maps are const, hence at() and not the subscript
  // operator, which could insert a key.
  EXPECT_EQ(later.at("RA"), released.at("RA"));
  EXPECT_EQ(later.at("DEC"), "+03+12.5");  // 3.208704 degrees
  EXPECT_EQ(later.at("RA"), "00+12.8");    // 3.208704 / 15 hours
}

TEST(SimGuiding, JournalTimesAGuidePulse) {
  WorkingHarness harness;
  harness.clock.Advance(1000);
  ASSERT_EQ(harness.Comment("move?east=1"), "OK");
  harness.clock.Advance(500);
  ASSERT_EQ(harness.Comment("move?east=0"), "OK");

  const auto entries = harness.simulator.journal().Entries();
  // Three and not two, because WorkingHarness has already sent "start" at time 0.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].command, "start");
  EXPECT_EQ(entries[1].command, "move?east=1");
  EXPECT_EQ(entries[2].command, "move?east=0");
  EXPECT_EQ(entries[1].time_ms, 1000);
  EXPECT_EQ(entries[2].time_ms - entries[1].time_ms, 500);
}

TEST(SimJournal, JournalRecordsEveryRequestInOrder) {
  SimHarness harness;
  harness.Get("getstatus");
  harness.clock.Advance(20);
  harness.Get("bogus?x");
  harness.clock.Advance(20);
  // The path names a valid command, so the method alone is what gets this refused. The request
  // still takes its place in the journal, with status 405.
  testing::TestClient(harness.port()).Send(boost::beast::http::verb::delete_, "/stop");

  const auto entries = harness.simulator.journal().Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(harness.simulator.journal().Count(), 3u);
  const auto& status = entries[0];
  // Sequence numbers start at 1, while times are in milliseconds of the manual clock and start at
  // 0.
  EXPECT_EQ(status.sequence, 1u);
  EXPECT_EQ(status.time_ms, 0);
  EXPECT_EQ(status.method, "GET");
  EXPECT_EQ(status.target, "/getstatus");
  EXPECT_EQ(status.command, "getstatus");
  EXPECT_EQ(status.outcome, Outcome::Answered);
  EXPECT_EQ(status.status, 200u);
  // The detail is the answer's text without the HTML wrapper, and for the refused command below it
  // is the error text.
  EXPECT_EQ(status.detail, "RA=00+00.0&DEC=+00+00.0&GOTO=0&STATE=INIT");
  EXPECT_EQ(FormatJournalLine(status),
            "0 #1 GET /getstatus -> answered 200 RA=00+00.0&DEC=+00+00.0&GOTO=0&STATE=INIT");

  EXPECT_EQ(entries[1].sequence, 2u);
  EXPECT_EQ(entries[1].time_ms, 20);
  EXPECT_EQ(entries[1].outcome, Outcome::Refused);
  EXPECT_EQ(entries[1].detail, "ERROR=UNKNOWN");

  EXPECT_EQ(entries[2].time_ms, 40);
  EXPECT_EQ(entries[2].method, "DELETE");
  EXPECT_EQ(entries[2].outcome, Outcome::MethodNotAllowed);
  EXPECT_EQ(entries[2].status, 405u);
  // Not run: the mount was never told to stop, nor anything else.
  EXPECT_EQ(harness.simulator.Mount().state, "INIT");
}

// The reading is cut to whole seconds, not rounded: 999 ms later it still shows 09, and 61.5 s
// after 21:05:09 is 21:06:10.5, which reads 21+06+10. The last two rows carry over into a leap day
// and a new year.
TEST(SimClock, SettimeSetsAClockThatRunsWithTheClock) {
  struct Case {
    std::string set;
    std::int64_t later_ms;
    std::string reads;
  };
  const std::vector<Case> cases{
      {"2006+07+14+21+05+09", 0, "2006+07+14+21+05+09"},
      {"2006+07+14+21+05+09", 999, "2006+07+14+21+05+09"},
      {"2006+07+14+21+05+09", 61'500, "2006+07+14+21+06+10"},
      {"2024+02+28+23+59+59", 1000, "2024+02+29+00+00+00"},
      {"2023+12+31+23+59+30", 45'000, "2024+01+01+00+00+15"},
  };
  for (const Case& c : cases) {
    SimHarness harness;
    // If running time were counted from the simulator's start, these 5.5 s would already make the
    // first row read 14 seconds instead of 09.
    harness.clock.Advance(5'500);  // the clock starts from the moment it is set
    ASSERT_EQ(harness.Comment("settime?time" + c.set), "OK");
    harness.clock.Advance(c.later_ms);
    EXPECT_EQ(harness.Ask("gettime")["time"], c.reads) << c.set << " + " << c.later_ms;
  }
}

TEST(SimClock, ControllerClockStartsFromTheSettingOrTheClocksWallTime) {
  // The manual clock's wall time is 2023-11-14 22:13:20 UTC; the site is 9 h east.
  SimHarness harness;
  // Adding the 9 hours to 22:13:20 passes midnight, so the date moves on to the 15th as well.
  EXPECT_EQ(harness.Ask("gettime")["time"], "2023+11+15+07+13+20");

  using namespace std::chrono;
  SimHarness set([](SimulatorOptions& options) {
    // The setting is a local time of the site, so it is reported as given, with no time zone
    // added. It then runs on by the 2 s advanced below.
    options.mount.controller_time = local_days{2006y / July / 14} + 21h + 5min + 9s;
  });
  set.clock.Advance(2000);
  EXPECT_EQ(set.Ask("gettime")["time"], "2006+07+14+21+05+11");
  EXPECT_EQ(set.simulator.Mount().controller_time,
            local_days{2006y / July / 14} + 21h + 5min + 11s);
}

TEST(SimCommands, RefusesSettingsTheControllerCouldNotHold) {
  // Each entry spoils one setting and leaves the others at their defaults, so the exception can be
  // put down to that one. RA must stay below 24 hours, as 24 is 0 again, and a slew rate of zero
  // would never reach a target.
  const std::vector<std::function<void(MountSettings&)>> bad{
      [](MountSettings& mount) { mount.longitude = "135.5"; },
      [](MountSettings& mount) { mount.latitude = "N95+00"; },
      [](MountSettings& mount) { mount.timezone = "UTC"; },
      [](MountSettings& mount) { mount.slew_rate_deg_per_s = 0.0; },
      [](MountSettings& mount) { mount.ra_hours = 24.0; },
      [](MountSettings& mount) { mount.dec_degrees = -91.0; },
  };
  for (const auto& spoil : bad) {
    SimulatorOptions options;
    spoil(options.mount);
    // The constructor itself has to throw, before anything is served. The braces matter: with
    // parentheses this statement would declare a variable named options instead of passing the
    // spoiled ones.
    EXPECT_THROW(Simulator{options}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace torvik::sim
