// get, put and call with --alpaca on a real `torvik serve --simulator`, and
// `torvik discover` finding that server on a discovery port of its own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <thread>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

// A UDP port nothing listens on just now, for the server's discovery.
std::uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

class CliServer : public CliTest {
 protected:
  void StartServer(std::uint16_t discovery_port = 0, bool verbose = false) {
    std::vector<std::string> arguments{"serve", "--simulator",      "--port",
                                       "0",     "--discovery-port", std::to_string(discovery_port)};
    if (verbose) arguments.push_back("-v");
    Serve(std::move(arguments));
    if (HasFatalFailure()) return;
    if (discovery_port != 0) {
      ASSERT_TRUE(server_->WaitForLine(
          [](const std::string& text) { return text.rfind("Discovery: ", 0) == 0; }));
    }
  }

  RunResult Remote(std::vector<std::string> arguments) {
    arguments.push_back("--alpaca");
    arguments.push_back(url_);
    return Torvik(std::move(arguments));
  }
};

TEST_F(CliServer, GetPutAndCallReachTheServersTelescope) {
  StartServer();
  // A property that needs the mount: the server's driver is connected
  // first.
  const RunResult latitude = Remote({"get", "SiteLatitude"});
  ASSERT_EQ(latitude.status, 0) << latitude.err;
  EXPECT_NEAR(std::stod(latitude.out), 35 + 40.0 / 60, 1e-9);

  // The server keeps its driver object, so a put is seen by the next get.
  ASSERT_EQ(Remote({"put", "TargetRightAscension", "05:30:00"}).status, 0);
  const RunResult target = Remote({"get", "TargetRightAscension", "--json"});
  ASSERT_EQ(target.status, 0) << target.err;
  EXPECT_DOUBLE_EQ(boost::json::parse(target.out).at("Value").to_number<double>(), 5.5);

  const RunResult call = Remote({"call", "CommandString", "getstatus"});
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_NE(call.out.find("STATE="), std::string::npos);

  const RunResult status = Remote({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(boost::json::parse(status.out).at("State").as_string(), "SCOPE");
}

// A controller that goes and comes back while a client holds the
// connection: the server's output (and so its log page, which takes the
// same lines) tells both ends of the outage with the trace off, and the
// driver serves again with no client connecting.
TEST_F(CliServer, AControllerLostAndFoundIsToldAndServedAgainByItself) {
  StartSimulator();
  ServeProfile();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Remote({"put", "Connected", "true"}).status, 0);
  const std::string port = sim_port_;

  sim_->Signal(SIGKILL);
  sim_.reset();
  // A read past the status cache finds the controller gone.
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = Remote({"get", "RightAscension"}).status != 0;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(failed) << "reads went on succeeding with the controller gone";
  ASSERT_TRUE(server_->WaitForLine([](const std::string& text) {
    return text.find(" is gone (") != std::string::npos;
  })) << "the outage was not told";
  const RunResult refused = Remote({"get", "RightAscension"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("127.0.0.1:" + port), std::string::npos)
      << "the refusal does not name the controller: " << refused.err;

  // The controller back on its own port.
  sim_ = std::make_unique<ChildProcess>(
      TORVIK_BINARY, std::vector<std::string>{"sim", "--bind", "127.0.0.1", "--port", port});
  ASSERT_TRUE(sim_->WaitForLine([](const std::string& text) {
    return text.rfind("listening on ", 0) == 0;
  })) << "torvik sim did not start again: "
      << sim_->Wait().err;
  ASSERT_TRUE(server_->WaitForLine([](const std::string& text) {
    return text.find(" is back after ") != std::string::npos;
  })) << "the recovery was not told";
  const RunResult ra = Remote({"get", "RightAscension"});
  EXPECT_EQ(ra.status, 0) << ra.err;
}

// A server of interface version 4 is asked once for its DeviceState, not
// once for each property the status shows.
TEST_F(CliServer, StatusReadsOneDeviceStateNotEachProperty) {
  StartServer(0, true);
  const RunResult status = Remote({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const boost::json::value shown = boost::json::parse(status.out);
  EXPECT_TRUE(shown.at("RightAscension").is_number());
  EXPECT_FALSE(shown.at("UTCDate").as_string().empty());
  server_->Signal(SIGTERM);
  const RunResult log = server_->Wait();
  std::size_t device_states = 0;
  std::size_t singles = 0;
  for (std::size_t at = 0; (at = log.out.find("GET ", at)) != std::string::npos; ++at) {
    const std::string member = log.out.substr(at + 4, log.out.find(' ', at + 4) - at - 4);
    // The first finds the mount not connected: the status connects it and
    // asks again.
    const std::string line = log.out.substr(at, log.out.find('\n', at) - at);
    if (member == "devicestate" && line.find(": 0 (") != std::string::npos) ++device_states;
    if (member == "rightascension" || member == "altitude" || member == "utcdate") ++singles;
  }
  EXPECT_EQ(device_states, 1u) << log.out;
  EXPECT_EQ(singles, 0u) << log.out;
  server_.reset();
}

TEST_F(CliServer, TheServersErrorsKeepTheirNumbersAndStatuses) {
  StartServer();
  const RunResult park = Remote({"call", "Park"});
  EXPECT_EQ(park.status, 5);
  EXPECT_NE(park.err.find("error 0x400 (1024) from telescope 0 at " + url_), std::string::npos)
      << park.err;
  const RunResult target = Remote({"put", "TargetDeclination", "100"});
  EXPECT_EQ(target.status, 4);
  EXPECT_NE(target.err.find("error 0x401 (1025)"), std::string::npos) << target.err;
  // A member the server does not serve is said to be so.
  const RunResult local = Remote({"get", "IPAddress"});
  EXPECT_EQ(local.status, 1);
  EXPECT_NE(local.err.find("is not served over Alpaca"), std::string::npos) << local.err;
}

// "put TargetRightAscension nan" reached the server, whose HTTP 400 made
// it a failure (1) where every other invalid value is 4. A value that is no
// number is refused before any request, through a server or in-process.
TEST_F(CliServer, NanTargetExitedOneWithTheServersHttp400) {
  StartServer();
  ASSERT_EQ(Remote({"put", "TargetRightAscension", "05:30:00"}).status, 0);
  for (const std::string text : {"nan", "NaN", "inf", "Infinity", "5:nan"}) {
    SCOPED_TRACE(text);
    const RunResult remote = Remote({"put", "TargetRightAscension", text});
    EXPECT_EQ(remote.status, 4) << remote.err;
    EXPECT_NE(remote.err.find("\"" + text + "\" is not a"), std::string::npos) << remote.err;
    EXPECT_EQ(remote.err.find("HTTP"), std::string::npos) << remote.err;
    const RunResult local = Torvik({"put", "TargetRightAscension", text});
    EXPECT_EQ(local.status, 4) << local.err;
    EXPECT_EQ(Remote({"call", "SlewToCoordinatesAsync", text, "10"}).status, 4);
  }
  // The target the server holds is untouched by any of them.
  const RunResult target = Remote({"get", "TargetRightAscension", "--json"});
  ASSERT_EQ(target.status, 0) << target.err;
  EXPECT_DOUBLE_EQ(boost::json::parse(target.out).at("Value").to_number<double>(), 5.5);
}

TEST_F(CliServer, AServerThatIsNotThereIsAFailureNamingTheStep) {
  const RunResult result = Torvik({"get", "Name", "--alpaca", "http://127.0.0.1:1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("connecting to http://127.0.0.1:1"), std::string::npos) << result.err;
}

TEST_F(CliServer, DiscoverFindsTheServerAndItsTelescope) {
  const std::uint16_t port = FreeUdpPort();
  StartServer(port);
  const RunResult result = Torvik({"discover", "--send-to", "127.0.0.1", "--discovery-port",
                                   std::to_string(port), "--json", "--wait", "500"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto found = boost::json::parse(result.out).as_array();
  ASSERT_EQ(found.size(), 1u) << result.out;
  const auto& server = found[0].as_object();
  EXPECT_EQ(std::string(server.at("Url").as_string()), url_);
  const auto& devices = server.at("Devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("DeviceType").as_string(), "Telescope");
  EXPECT_EQ(devices[0].at("DeviceNumber").as_int64(), 0);

  const RunResult table = Torvik({"discover", "--send-to", "127.0.0.1", "--discovery-port",
                                  std::to_string(port), "--wait", "500"});
  EXPECT_NE(table.out.find(url_), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Telescope 0"), std::string::npos) << table.out;
}

TEST_F(CliServer, DiscoverWithNoServerSaysSo) {
  const std::uint16_t port = FreeUdpPort();
  const RunResult result = Torvik({"discover", "--send-to", "127.0.0.1", "--discovery-port",
                                   std::to_string(port), "--wait", "200"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("no Alpaca server answered"), std::string::npos);
}

}  // namespace
}  // namespace torvik::testing
