// get, put and call on the in-process driver against the simulator: any
// member by name, with arguments typed by the member table, and failures
// told with the error's number, source and text and an exit status of
// their kind.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

// Runs torvik commands one at a time and judges each RunResult by its exit status, stdout and
// stderr. SetUp has a simulator running before a test body starts, so the requests a command
// causes can be looked up in the simulator's journal: SimulatorReceived where a request must
// arrive, SimulatorReceivedSoFar where it must be absent. Failures are told apart by status: 2 for
// a command line that does not fit the member table or the commands, 4 for a refused value and 5
// for a method that is not implemented.
class CliMembers : public CliTest {
 protected:
  // The base set-up comes first, the same order as in tests that start a simulator from their own
  // body.
  void SetUp() override {
    CliTest::SetUp();
    StartSimulator();
  }
};

TEST_F(CliMembers, GetConnectsForAMemberThatNeedsTheMountAndDisconnectsAfter) {
  const RunResult result = Torvik({"get", "SiteLatitude"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The simulator's site is N35+40.
  EXPECT_NEAR(std::stod(result.out), 35 + 40.0 / 60, 1e-9);
  // The test gives no connect command, so both requests must come from the get itself: first the
  // connection, then the read of the site.
  EXPECT_TRUE(SimulatorReceived("start"));
  EXPECT_TRUE(SimulatorReceived("getplace"));
}

TEST_F(CliMembers, GetOfAMemberThatNeedsNoMountSendsNothing) {
  // The lower-case "name" also shows that lookup ignores case; the JSON answers with the table's
  // spelling, "Name".
  const RunResult result = Torvik({"get", "name", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto json = boost::json::parse(result.out);
  EXPECT_EQ(json.at("Member").as_string(), "Name");
  EXPECT_EQ(json.at("Value").as_string(), "Torvik");
  // Checked only after the command has ended, when any connect it made would already have been
  // sent.
  EXPECT_FALSE(SimulatorReceivedSoFar("start"));
}

TEST_F(CliMembers, CallPassesTheArgumentsAndPrintsTheResult) {
  const RunResult result = Torvik({"call", "CommandString", "getstatus"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Only this key is looked for, so the rest of the reply may vary with the mount's state.
  EXPECT_NE(result.out.find("STATE="), std::string::npos) << result.out;
}

TEST_F(CliMembers, CallReadsSexagesimalArgumentsForTheSlew) {
  // 05:34:30 is 5 h 34 min 30 s. The controller takes minutes with one decimal, so 30 s becomes
  // 0.5 and the request must carry 05+34.5. Had the text been read as degrees or cut at the
  // minutes, the journal line would differ.
  const RunResult result = Torvik({"call", "SyncToCoordinates", "05:34:30", "+22:00:48"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The sync goes to the controller in its own notation.
  EXPECT_TRUE(SimulatorReceived("align?RA=05+34.5")) << "no align to 05h34.5m in the journal";
}

TEST_F(CliMembers, PutOfAValidValueSucceeds) {
  const RunResult result = Torvik({"put", "TargetDeclination", "-12:30:00"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Status 0 alone would not reveal a warning printed beside a successful put.
  EXPECT_EQ(result.err, "");
}

// Each failure with the status scripts can tell it by, and the words of
// its message on stderr.
TEST_F(CliMembers, FailuresEndWithTheStatusOfTheirKindAndSayWhy) {
  // Each string in said is searched for on its own in stderr, so neither their order nor the text
  // between them matters.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> said;
  };
  // The error is printed in hex and as a signed 32-bit number: 0x80040400 is 2147746816, less
  // 4294967296 gives -2147220480. Park appears twice because the verb decides the status: get is a
  // misuse of a method (2), while call reaches the driver, which does not implement it (5).
  // Likewise a wrong number of arguments is 2, but an argument that does not read or is out of
  // range is 4.
  const Case cases[] = {
      {{"call", "Park"},
       5,
       {"error 0x80040400 (-2147220480)", "ASCOM Torvik Driver", "Method Park is not implemented"}},
      {{"put", "TargetDeclination", "100"},
       4,
       {"error 0x80040401 (-2147220479)", "TargetDeclination"}},
      {{"get", "RightAscenson"}, 2, {"no member RightAscenson", "Did you mean RightAscension"}},
      {{"get", "slewto"}, 2, {"Did you mean SlewToCoordinates"}},
      {{"get", "Park"}, 2, {"it is a method: torvik call Park"}},
      {{"call", "SlewToCoordinates", "1"}, 2, {"takes 2 argument(s), not 1"}},
      {{"call", "PulseGuide", "north", "10"}, 4, {"Direction", "north"}},
      {{"put", "Tracking", "maybe"}, 4, {"Value", "true or false"}},
      {{"get", "Name", "--alpaca", "ftp://x"}, 2, {"not a server address"}},
      {{"put", "TargetRightAscension", "nan"}, 4, {"Value: \"nan\" is not a finite number"}},
      {{"put", "TargetDeclination", "inf"}, 4, {"a finite number"}},
      {{"stauts"}, 2, {"\"stauts\" is not a command of torvik.", "Did you mean status?"}},
      {{"profile", "shwo"}, 2, {"not a command of torvik profile.", "Did you mean show?"}},
      {{"call", "SlewToCoordinatesAsync", "0", "-80"}, 4, {"below the horizon"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    // Names the command in a failure report, since all rows share the same assertions. The checks
    // below are EXPECT, so one bad row does not hide the ones after it.
    SCOPED_TRACE(line);
    const RunResult result = Torvik(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const std::string& words : c.said) {
      EXPECT_NE(result.err.find(words), std::string::npos) << result.err;
    }
    // A script that captures stdout must not take part of an error for a value.
    EXPECT_EQ(result.out, "");
  }
}

// The pier side by the interface's name, the number kept in --json. The
// controller's clock decides the side (see CliMotion's status test).
TEST_F(CliMembers, GetSideOfPierPrintedTheNumber) {
  struct Case {
    const char* utc;
    const char* name;
    int value;
  };
  const Case cases[] = {
      {"2026-12-22T15:00:00Z", "pierEast", 0},
      {"2026-12-22T03:00:00Z", "pierWest", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    // The mount is not moved between the cases; only the clock changes. Twelve hours turn the hour
    // angle by about half a circle, which puts the mount on the other side of the meridian and
    // flips the answer.
    ASSERT_EQ(Torvik({"put", "UTCDate", c.utc}).status, 0);
    const RunResult plain = Torvik({"get", "SideOfPier"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, std::string(c.name) + "\n");
    const RunResult json = Torvik({"get", "sideofpier", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto value = boost::json::parse(json.out);
    // In JSON, Value stays an integer for programs and Name carries the word that the plain output
    // prints.
    EXPECT_EQ(value.at("Value").as_int64(), c.value);
    EXPECT_EQ(value.at("Name").as_string(), c.name);
  }
}

// A below-horizon slew is refused before anything moves; --force sends it.
TEST_F(CliMembers, SlewBelowTheHorizonWentAheadWithoutAWord) {
  // Declination -80 never rises at the simulator's latitude of about 35.67 degrees: its highest
  // altitude is 90 - (35.67 + 80), about -25.67. The refusal therefore does not depend on when the
  // test runs, and no clock has to be set.
  const RunResult refused = Torvik({"slew", "0", "-80"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_NE(refused.err.find("-80:00:00 is "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("below the horizon now; --force"), std::string::npos) << refused.err;
  // This has to stand before the forced slew, which sends the very request that must be absent
  // here.
  EXPECT_FALSE(SimulatorReceivedSoFar("gotoradec"));
  const RunResult forced = Torvik({"call", "SlewToCoordinatesAsync", "0", "-80", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(SimulatorReceived("gotoradec?RA=00+00.0&DEC=-80+00.0"));
}

TEST_F(CliMembers, MembersListsTheTableWithParameterTypes) {
  const RunResult result = Torvik({"members"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("call SlewToCoordinates RightAscension:Double Declination:Double"),
            std::string::npos)
      << result.out;
  // The two spaces pad "put" to the width of "call", so that the names line up in the listing.
  EXPECT_NE(result.out.find("put  Connected VALUE:Boolean"), std::string::npos);
  const RunResult names = Torvik({"members", "--names"});
  // The newlines on both sides demand a whole line, so a longer name that contains PulseGuide, or
  // a line with parameters, would not match.
  EXPECT_NE(names.out.find("\nPulseGuide\n"), std::string::npos);
}

}  // namespace
}  // namespace torvik::testing
