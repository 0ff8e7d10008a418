// How a command reaches the mount, with real processes: `torvik sim`, a
// `torvik serve` on the same profile, and the commands. A command through
// a live server of its profile, or in-process joining the mount as found,
// never disturbs another program's slew; a run file left by a server that
// is gone is not trusted; a damaged profile stops everything before any
// request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

using namespace std::chrono_literals;

std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class CliReach : public CliTest {
 protected:
  std::filesystem::path RunFile() const { return profile_ + ".server"; }

  // What the simulator received after the first request starting so.
  std::vector<std::string> ReceivedAfter(const std::string& target_start) {
    std::vector<std::string> after;
    bool seen = false;
    for (const std::string& line : sim_->Lines()) {
      if (seen && line.find(" GET /") != std::string::npos) after.push_back(line);
      if (line.find(" GET /" + target_start) != std::string::npos) seen = true;
    }
    return after;
  }
};

// The requests that would stop or change another program's motion.
bool Disturbs(const std::string& line) {
  for (const char* command : {" GET /stop", " GET /move?", " GET /setspeed"}) {
    if (line.find(command) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CliReach, ReadOnlyCommandStoppedAnotherProgramsSlew) {
  const bool through_server[] = {false, true};
  for (const bool server : through_server) {
    SCOPED_TRACE(server ? "through the profile's server" : "in-process");
    StartSimulator({"--slew-rate", "0.5"});
    if (server) ServeProfile();
    // Another program's long slew, under way. --force: the target's
    // altitude depends on when the test runs.
    const RunResult slew = Torvik({"call", "SlewToCoordinatesAsync", "12:00:00", "-20", "--force"});
    ASSERT_EQ(slew.status, 0) << slew.err;
    ASSERT_TRUE(SimulatorReceived("gotoradec?"));

    const std::vector<std::vector<std::string>> reads = {
        {"status"}, {"status", "--json"}, {"get", "RightAscension"}, {"get", "Slewing"}};
    for (const auto& read : reads) {
      SCOPED_TRACE(read.front() + (read.size() > 1 ? " " + read[1] : ""));
      const RunResult result = Torvik(read);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(
          result.err.find("torvik: through " + url_ + ", the torvik serve") != std::string::npos,
          server)
          << result.err;
    }
    const RunResult slewing = Torvik({"get", "Slewing"});
    EXPECT_EQ(slewing.out, "True\n") << "the other program's slew was stopped";
    for (const std::string& line : ReceivedAfter("gotoradec?")) {
      EXPECT_FALSE(Disturbs(line)) << line;
    }
    if (server_) server_->Signal(SIGTERM);
    server_.reset();
    sim_.reset();
  }
}

// `torvik slew ... && expose` must not expose when another client stopped
// the slew: the slew says how far it ended and exits 6.
TEST_F(CliReach, SlewAbortedFromAnotherClientExitedZero) {
  const bool through_server[] = {false, true};
  for (const bool server : through_server) {
    SCOPED_TRACE(server ? "through the profile's server" : "in-process");
    StartSimulator({"--slew-rate", "2"});
    if (server) ServeProfile();
    ChildProcess slew(TORVIK_BINARY,
                      {"--profile", profile_, "slew", "12:00:00", "+60:00:00", "--force"});
    ASSERT_TRUE(SimulatorReceived("gotoradec?"));
    const RunResult abort = Torvik({"abort"});
    ASSERT_EQ(abort.status, 0) << abort.err;
    const RunResult result = slew.Wait();
    EXPECT_EQ(result.status, 6) << result.out << result.err;
    EXPECT_NE(result.out.find("slew ended "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("') from the target"), std::string::npos) << result.out;
    if (server_) server_->Signal(SIGTERM);
    server_.reset();
    sim_.reset();
  }
}

TEST_F(CliReach, ResetOptionConnectsAsOtherProgramsDo) {
  StartSimulator();
  ASSERT_EQ(Torvik({"get", "Slewing"}).status, 0);
  ASSERT_TRUE(SimulatorReceived("version"));
  EXPECT_FALSE(SimulatorReceivedSoFar("stop"));
  EXPECT_FALSE(SimulatorReceivedSoFar("setspeed"));
  ASSERT_EQ(Torvik({"get", "Slewing", "--reset"}).status, 0);
  EXPECT_TRUE(SimulatorReceived("stop"));
  EXPECT_TRUE(SimulatorReceived("move?north=0&south=0&east=0&west=0"));
  EXPECT_TRUE(SimulatorReceived("setspeed?speed="));
}

TEST_F(CliReach, ServeWritesItsRunFileAndRemovesItAtExit) {
  StartSimulator();
  ServeProfile();
  std::ifstream in(RunFile());
  std::string url;
  ASSERT_TRUE(std::getline(in, url)) << RunFile();
  EXPECT_EQ(url, url_);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait().status, 0);
  EXPECT_FALSE(std::filesystem::exists(RunFile()));
}

// A server killed with SIGKILL leaves its file; what it names is checked
// before anything goes there, and a command then runs in-process.
TEST_F(CliReach, StaleRunFileSentCommandsToAServerThatIsGone) {
  StartSimulator();
  ChildProcess other(TORVIK_BINARY,
                     {"serve", "--simulator", "--port", "0", "--discovery-port", "0"});
  const auto line =
      other.WaitForLine([](const std::string& text) { return text.rfind("Alpaca API: ", 0) == 0; });
  ASSERT_TRUE(line);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"a closed port", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "\n"},
      {"another profile's server", "http://127.0.0.1:" + PortOf(*line, "127.0.0.1") + "\n"},
      {"no URL", "\x01garbage\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(RunFile()) << c.text;
    const std::size_t before = sim_->Lines().size();
    const RunResult result = Torvik({"get", "Slewing"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("through"), std::string::npos) << result.err;
    // In-process: this profile's controller got the connect.
    const auto lines = sim_->Lines();
    EXPECT_TRUE(std::any_of(
        lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
        [](const std::string& text) { return text.find(" GET /start") != std::string::npos; }));
  }
  other.Signal(SIGTERM);
}

TEST_F(CliReach, DamagedProfileSentCommandsToTheDefaultController) {
  StartSimulator();
  {
    std::ofstream out(profile_);
    out << "[\"Telescope/Torvik.Telescope/Settings\"]\n\"IP Address\" = \"127.0.0.1\"\n"
        << "\"Port\" = \"" << sim_port_ << "\"\n\"Polling Interval\" = 5\"\n";
  }
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"get", "Slewing"}, {"slew", "1", "20"}, {"abort"}, {"serve", "--port", "0"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    const RunResult result = Torvik(command);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("the profile " + profile_ + " is damaged at line 4, column"),
              std::string::npos)
        << result.err;
  }
  // A server would have connected at once had it come up; give a stray
  // request the time to show.
  std::this_thread::sleep_for(100ms);
  for (const std::string& line : sim_->Lines()) {
    EXPECT_EQ(line.find(" GET /"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace torvik::testing
