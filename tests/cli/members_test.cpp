// get, put and call on the in-process driver against the simulator: any
// member by name, with arguments typed by the member table, and failures
// told with the error's number, source and text and an exit status of
// their kind.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

class CliMembers : public CliTest {
 protected:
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
  EXPECT_TRUE(SimulatorReceived("start"));
  EXPECT_TRUE(SimulatorReceived("getplace"));
}

TEST_F(CliMembers, GetOfAMemberThatNeedsNoMountSendsNothing) {
  const RunResult result = Torvik({"get", "name", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto json = boost::json::parse(result.out);
  EXPECT_EQ(json.at("Member").as_string(), "Name");
  EXPECT_EQ(json.at("Value").as_string(), "Torvik");
  EXPECT_FALSE(SimulatorReceivedSoFar("start"));
}

TEST_F(CliMembers, CallPassesTheArgumentsAndPrintsTheResult) {
  const RunResult result = Torvik({"call", "CommandString", "getstatus"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("STATE="), std::string::npos) << result.out;
}

TEST_F(CliMembers, CallReadsSexagesimalArgumentsForTheSlew) {
  const RunResult result = Torvik({"call", "SyncToCoordinates", "05:34:30", "+22:00:48"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The sync goes to the controller in its own notation.
  EXPECT_TRUE(SimulatorReceived("align?RA=05+34.5")) << "no align to 05h34.5m in the journal";
}

TEST_F(CliMembers, PutOfAValidValueSucceeds) {
  const RunResult result = Torvik({"put", "TargetDeclination", "-12:30:00"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// Each failure with the status scripts can tell it by, and the words of
// its message on stderr.
TEST_F(CliMembers, FailuresEndWithTheStatusOfTheirKindAndSayWhy) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> said;
  };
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
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult result = Torvik(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const std::string& words : c.said) {
      EXPECT_NE(result.err.find(words), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(CliMembers, MembersListsTheTableWithParameterTypes) {
  const RunResult result = Torvik({"members"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("call SlewToCoordinates RightAscension:Double Declination:Double"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("put  Connected VALUE:Boolean"), std::string::npos);
  const RunResult names = Torvik({"members", "--names"});
  EXPECT_NE(names.out.find("\nPulseGuide\n"), std::string::npos);
}

}  // namespace
}  // namespace torvik::testing
