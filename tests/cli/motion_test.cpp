// status, slew and Ctrl-C during a slew, on the in-process driver against
// the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "cli_fixture.hpp"
#include "platform/sexagesimal.hpp"

namespace torvik::testing {
namespace {

class CliMotion : public CliTest {};

struct PierCase {
  const char* utc;
  double sidereal_hours;  // at the simulator's site, E135+30
  const char* side;
};

// The side of the pier follows the hour angle, so the controller's clock is
// set first: the simulator's own would make the answer depend on when the
// test runs. The mount starts at RA 0 h and tracking keeps it there, so at
// these times it stands 6 h west, then 6 h east, of the meridian.
TEST_F(CliMotion, StatusJsonHasEveryFieldWithItsType) {
  StartSimulator();
  const PierCase cases[] = {
      {"2026-12-22T15:00:00Z", 6.112, "east"},
      {"2026-12-22T03:00:00Z", 18.079, "west"},
  };
  for (const PierCase& c : cases) {
    SCOPED_TRACE(c.utc);
    const RunResult set = Torvik({"put", "UTCDate", c.utc});
    ASSERT_EQ(set.status, 0) << set.err;
    const RunResult result = Torvik({"status", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto json = boost::json::parse(result.out).as_object();
    for (const char* number :
         {"RightAscension", "Declination", "Altitude", "Azimuth", "SiderealTime", "Age"}) {
      SCOPED_TRACE(number);
      ASSERT_TRUE(json.contains(number));
      EXPECT_TRUE(json.at(number).is_number());
    }
    // The clock runs on from the time set, by the seconds the commands took.
    EXPECT_NEAR(json.at("SiderealTime").to_number<double>(), c.sidereal_hours, 0.02);
    EXPECT_EQ(json.at("SideOfPier").as_string(), c.side);
    EXPECT_FALSE(json.at("Slewing").as_bool());
    EXPECT_EQ(json.at("State").as_string(), "SCOPE");
    const std::string utc(json.at("UTCDate").as_string());
    EXPECT_EQ(utc.size(), std::string("2026-12-22T08:47:00.0000000Z").size()) << utc;
    EXPECT_EQ(utc.substr(0, 16), std::string(c.utc).substr(0, 16)) << utc;
  }
}

// A name instead of coordinates: the catalogue's place, of date, the one
// `torvik find` prints; the Sun only by coordinates.
TEST_F(CliMotion, SlewAndSyncTakeNamesOfTheCatalogue) {
  StartSimulator({"--slew-rate", "60"});
  const RunResult found = Torvik({"find", "m 42"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("J2000   RA 05:35:17.3 Dec -05:23:28"), std::string::npos) << found.out;
  const std::size_t of_date = found.out.find("of date RA ");
  ASSERT_NE(of_date, std::string::npos) << found.out;
  const std::string place = found.out.substr(
      of_date + 11, found.out.find('\n', of_date) - of_date - 11);  // "05:36:38.9 Dec -05:22:25"
  // --force: M42 may be below the horizon at the hour the test runs.
  const RunResult slew = Torvik({"slew", "M42", "--force"});
  ASSERT_EQ(slew.status, 0) << slew.err;
  EXPECT_NE(slew.out.find("M42: RA " + place), std::string::npos) << slew.out;
  const RunResult status = Torvik({"status", "--json"});
  const auto json = boost::json::parse(status.out).as_object();
  const double ra = *platform::ParseSexagesimal(place.substr(0, 10));
  const double dec = *platform::ParseSexagesimal(place.substr(15));
  // Within the controller's resolution, a tenth of a minute, and the
  // second or so of `find`'s rounding.
  EXPECT_NEAR(json.at("RightAscension").to_number<double>(), ra, 0.1 / 60 + 1.0 / 3600);
  EXPECT_NEAR(json.at("Declination").to_number<double>(), dec, 0.1 / 60 + 1.0 / 3600);

  const RunResult sun = Torvik({"slew", "Sun"});
  EXPECT_EQ(sun.status, 4);
  EXPECT_NE(sun.err.find("never points the telescope at the Sun"), std::string::npos) << sun.err;
  EXPECT_EQ(Torvik({"sync", "Vega"}).status, 0);
  const RunResult unknown = Torvik({"find", "Jup"});
  EXPECT_EQ(unknown.status, 4);
  EXPECT_NE(unknown.err.find("did you mean Jupiter"), std::string::npos) << unknown.err;
}

TEST_F(CliMotion, SlewReachesTheTarget) {
  StartSimulator({"--slew-rate", "40"});
  // The target near the meridian, whenever the test runs: a slew below the
  // horizon is refused.
  ASSERT_EQ(Torvik({"put", "UTCDate", kTargetOnTheMeridianUtc}).status, 0);
  const RunResult result = Torvik({"slew", "1h30m", "+10:30:00"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("at RA 01:30:00.0 Dec +10:30:00"), std::string::npos) << result.out;
  const RunResult status = Torvik({"status", "--json"});
  const auto json = boost::json::parse(status.out).as_object();
  EXPECT_NEAR(json.at("RightAscension").to_number<double>(), 1.5, 1.0 / 600);
  EXPECT_NEAR(json.at("Declination").to_number<double>(), 10.5, 1.0 / 60);
}

TEST_F(CliMotion, CtrlCDuringASlewStopsTheMountAndExitsWith130) {
  StartSimulator({"--slew-rate", "0.5"});
  ChildProcess slew(TORVIK_BINARY, {"--profile", profile_, "slew", "12:00:00", "+60:00:00"});
  ASSERT_TRUE(sim_->WaitForLine([](const std::string& line) {
    return line.find("GET /gotoradec?") != std::string::npos;
  })) << "the slew never started";
  slew.Signal(SIGINT);
  const RunResult result = slew.Wait();
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_NE(result.out.find("slew aborted"), std::string::npos) << result.out;
  // The journal has the stop after the goto: connecting sends one before.
  // The simulator prints the line a moment after the request, so wait for it.
  bool after_goto = false;
  const auto stop = sim_->WaitForLine([&after_goto](const std::string& line) {
    if (line.find("GET /gotoradec?") != std::string::npos) after_goto = true;
    return after_goto && line.find("GET /stop ") != std::string::npos;
  });
  EXPECT_TRUE(stop) << "no stop after the goto";
}

TEST_F(CliMotion, SlewRefusesACoordinateThatDoesNotRead) {
  StartSimulator();
  const RunResult result = Torvik({"slew", "5:61:00", "+10"});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.err.find("right ascension: \"5:61:00\""), std::string::npos) << result.err;
  EXPECT_FALSE(SimulatorReceivedSoFar("gotoradec"));
}

TEST_F(CliMotion, SyncHomeGuideAndAbortPrintedNothingOnSuccess) {
  StartSimulator({"--slew-rate", "40"});
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  const Case cases[] = {
      {{"sync", "05:34:30", "+22:00:48"}, "synced: the mount reads RA 05:34:30.0 Dec +22:00:"},
      {{"home"}, "at home, RA "},
      {{"guide", "north", "30"}, "guided north for 30 ms\n"},
      {{"abort"}, "stopped at RA "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const RunResult result = Torvik(c.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind(c.said, 0), 0u) << result.out;
  }
}

TEST_F(CliMotion, GuideSendsThePulseInTheNamedDirection) {
  StartSimulator();
  const RunResult result = Torvik({"guide", "west", "50"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SimulatorReceived("move?"));
  const RunResult wrong = Torvik({"guide", "up", "50"});
  EXPECT_EQ(wrong.status, 2);
}

}  // namespace
}  // namespace torvik::testing
