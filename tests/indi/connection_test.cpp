// Connecting through indiserver, the connection options, and a controller
// that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "diag/error_constants.hpp"
#include "indi_fixture.hpp"
#include "sim/faults.hpp"

namespace torvik::indi::testing {
namespace {

using IndiConnection = IndiTest;
using IndiLink = IndiTest;

// The profile is written on the driver's apartment after the property's
// answer; wait a bounded while for it.
bool WaitForValue(const std::function<std::string()>& read, const std::string& value) {
  // The steady clock isn't affected by changes to the system time, so the limit holds. On a
  // timeout the result is false, and the caller's EXPECT fails instead of the test hanging.
  const auto give_up = std::chrono::steady_clock::now() + kIndiHangGuard;
  while (std::chrono::steady_clock::now() < give_up) {
    if (read() == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(IndiConnection, ConnectReadsCoordinatesSiteClockAndFirmware) {
  // The position is set before the start, so the driver's first reading already finds it. The
  // southern declination also checks that the sign survives.
  options_.mount.ra_hours = 5.5;
  options_.mount.dec_degrees = -20.25;
  StartConnected();
  // A failed ASSERT inside a helper returns from that helper alone. Without this check the test
  // would go on with no working connection.
  ASSERT_FALSE(HasFatalFailure());

  const auto coordinates = client().Current("EQUATORIAL_EOD_COORD");
  ASSERT_TRUE(coordinates);
  // The controller reports minutes to a tenth.
  EXPECT_NEAR(coordinates->Number("RA"), 5.5, 0.01);
  EXPECT_NEAR(coordinates->Number("DEC"), -20.25, 0.01);

  const auto site = client().WaitForState("GEOGRAPHIC_COORD", "Ok");
  ASSERT_TRUE(site);
  EXPECT_NEAR(site->Number("LAT"), 35.0 + 40.0 / 60, 1e-9);  // N35+40
  EXPECT_NEAR(site->Number("LONG"), 135.5, 1e-9);            // E135+30

  const auto time = client().WaitForState("TIME_UTC", "Ok");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->Value("OFFSET"), "9.00");
  // The time depends on when the test runs, so only its length is checked: a form such as
  // 2000-01-01T00:00:00 has 19 characters.
  EXPECT_EQ(time->Value("UTC").size(), 19u) << time->Value("UTC");

  const auto info = client().WaitForState("TORVIK_INFO", "Ok");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Value("FIRMWARE"), "1.3");

  const auto tracking = client().WaitForState("TELESCOPE_TRACK_STATE", "Ok");
  ASSERT_TRUE(tracking);
  EXPECT_TRUE(tracking->SwitchOn("TRACK_ON"));
  EXPECT_TRUE(client().WaitForState("TELESCOPE_PIER_SIDE", "Ok"));
  EXPECT_TRUE(FindCommand("start"));
}

TEST_F(IndiConnection, OffersOnlyWhatTheMountCanDo) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  // Current looks at what has arrived so far and doesn't wait. Without waiting for a property of
  // the connected mount first, an absent one might merely be late, and a present one might be
  // missed.
  ASSERT_TRUE(client().WaitForState("TORVIK_INFO", "Ok"));
  for (const char* absent : {"TELESCOPE_PARK", "TELESCOPE_REVERSE_MOTION", "HORIZONTAL_COORD"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(client().Current(absent));
  }
  for (const char* present :
       {"ON_COORD_SET", "TELESCOPE_ABORT_MOTION", "TELESCOPE_HOME", "TELESCOPE_TIMED_GUIDE_NS",
        "TELESCOPE_TIMED_GUIDE_WE", "TORVIK_GUIDE_SPEED", "GUIDE_RATE", "TELESCOPE_PIER_SIDE",
        "TIME_UTC", "GEOGRAPHIC_COORD", "TELESCOPE_TRACK_STATE", "TELESCOPE_MOTION_NS",
        "TELESCOPE_MOTION_WE", "TELESCOPE_SLEW_RATE"}) {
    SCOPED_TRACE(present);
    EXPECT_TRUE(client().Current(present));
  }
  const auto on_set = client().Current("ON_COORD_SET");
  ASSERT_TRUE(on_set);
  // This asks whether the element exists, whichever of the switches is on.
  EXPECT_TRUE(on_set->values.count("SLEW"));
  EXPECT_TRUE(on_set->values.count("SYNC"));
}

TEST_F(IndiConnection, NoControllerIsAlertWithTheReason) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  // The simulator's port, once it has stopped, is a port nobody answers on.
  const std::string port = std::to_string(simulator().port());
  simulator().Stop();
  // The mark is taken before the request is sent, so the wait can't be satisfied by an answer that
  // arrived earlier.
  std::size_t mark = client().Mark();
  client().SetText(kDevice, "DEVICE_ADDRESS", {{"ADDRESS", "127.0.0.1"}, {"PORT", port}});
  ASSERT_TRUE(client().WaitForState("DEVICE_ADDRESS", "Ok", mark));

  mark = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  // Both waits start from the same mark: the request is first acknowledged as Busy and then ends
  // in Alert, once the controller has failed to answer.
  EXPECT_TRUE(client().WaitForState("CONNECTION", "Busy", mark));
  const auto refused = client().WaitForState("CONNECTION", "Alert", mark);
  ASSERT_TRUE(refused);
  EXPECT_NE(
      refused->message.find("the controller at 127.0.0.1:" + port + " did not answer \"start\""),
      std::string::npos)
      << refused->message;
  // The switch is back on DISCONNECT, so the client isn't left showing a connection that was never
  // made. The mount's properties must not have been defined either.
  EXPECT_TRUE(refused->SwitchOn("DISCONNECT"));
  EXPECT_FALSE(client().Current("EQUATORIAL_EOD_COORD"));
}

// The fault: with its profile damaged the driver ran on its defaults and
// sent its commands to 169.254.1.1, some other controller.
TEST_F(IndiConnection, DamagedProfileSentCommandsToTheDefaultController) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  {
    // The inner block closes the stream, which flushes the bad line to disk before the connection
    // is requested. The line opens a quoted table name and never closes it, which is invalid TOML.
    std::ofstream damaged(folder() / "profile.toml", std::ios::app);
    damaged << "\n[\"unclosed\n";
  }
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  const auto refused = client().WaitForState("CONNECTION", "Alert", mark);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->message.find("is damaged at line"), std::string::npos) << refused->message;
  EXPECT_NE(refused->message.find("profile.toml"), std::string::npos) << refused->message;
  EXPECT_TRUE(refused->SwitchOn("DISCONNECT"));
  // The journal lists the commands the simulator received, so the refusal has to come before
  // anything is sent.
  EXPECT_EQ(simulator().journal().Count(), 0u);
}

TEST_F(IndiConnection, FirmwareTooOldIsAlertWithTheDriversMessage) {
  // The simulator's usual 1.3 is accepted in the first test; 1.2B20 falls below what the driver
  // takes. It has to be set before Start.
  options_.mount.firmware_version = "1.2B20";
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  const auto refused = client().WaitForState("CONNECTION", "Alert", mark);
  ASSERT_TRUE(refused);
  // The whole message is compared: the address and port that were tried, then the driver's own
  // text unchanged.
  EXPECT_EQ(refused->message, "Cannot connect to 127.0.0.1:" + std::to_string(simulator().port()) +
                                  ": " + std::string(diag::MsgFirmwareTooOld));
  EXPECT_TRUE(refused->SwitchOn("DISCONNECT"));
  EXPECT_FALSE(client().Current("EQUATORIAL_EOD_COORD"));
}

TEST_F(IndiConnection, OptionsAreWrittenToTheProfileAndToIndisConfiguration) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  // One mark serves both requests, because each wait names its own property.
  std::size_t mark = client().Mark();
  client().SetText(kDevice, "DEVICE_ADDRESS", {{"ADDRESS", "127.0.0.5"}, {"PORT", "8080"}});
  ASSERT_TRUE(client().WaitForState("DEVICE_ADDRESS", "Ok", mark));
  client().SetNumber(kDevice, "TORVIK_POLLING_INTERVAL", {{"INTERVAL", 7}});
  ASSERT_TRUE(client().WaitForState("TORVIK_POLLING_INTERVAL", "Ok", mark));

  EXPECT_TRUE(WaitForValue([this] { return ProfileValue("IP Address"); }, "127.0.0.5"));
  EXPECT_TRUE(WaitForValue([this] { return ProfileValue("Port"); }, "8080"));
  EXPECT_TRUE(WaitForValue([this] { return ProfileValue("Polling Interval"); }, "7"));

  // INDI keeps a device's saved options in .indi under the home directory, and here that is a
  // folder of the test's own. If the file is missing the text stays empty and the searches below
  // fail.
  std::ifstream config(folder() / "home" / ".indi" / "Torvik_config.xml");
  std::stringstream text;
  text << config.rdbuf();
  EXPECT_NE(text.str().find("DEVICE_ADDRESS"), std::string::npos);
  EXPECT_NE(text.str().find("127.0.0.5"), std::string::npos);
  EXPECT_NE(text.str().find("TORVIK_POLLING_INTERVAL"), std::string::npos);
}

TEST_F(IndiConnection, RefusedOptionsAreAlertAndLeaveTheProfile) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string port = ProfileValue("Port");
  struct Case {
    std::string address;
    std::string port;
  };
  // In turn: an octet above 255, a host name instead of a numeric address, port 0, the first port
  // past 65535, a number with a letter after it, and an empty port.
  for (const Case& row :
       {Case{"999.1.1.1", "80"}, Case{"controller.local", "80"}, Case{"127.0.0.1", "0"},
        Case{"127.0.0.1", "65536"}, Case{"127.0.0.1", "80a"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(row.address + " port " + row.port);
    // Each round needs a fresh mark, or the Alert of the round before would satisfy the wait.
    const std::size_t mark = client().Mark();
    client().SetText(kDevice, "DEVICE_ADDRESS", {{"ADDRESS", row.address}, {"PORT", row.port}});
    EXPECT_TRUE(client().WaitForState("DEVICE_ADDRESS", "Alert", mark));
  }
  // 0 and 61 are refused, whereas the test above has 7 accepted.
  for (double tenths : {0.0, 61.0}) {
    SCOPED_TRACE(tenths);
    const std::size_t mark = client().Mark();
    client().SetNumber(kDevice, "TORVIK_POLLING_INTERVAL", {{"INTERVAL", tenths}});
    EXPECT_TRUE(client().WaitForState("TORVIK_POLLING_INTERVAL", "Alert", mark));
  }
  // Some rows pair a bad address with the valid port 80. The port must still be the old one, so a
  // request is refused as a whole and its good half isn't saved.
  EXPECT_EQ(ProfileValue("Port"), port);
  EXPECT_EQ(ProfileValue("IP Address"), "127.0.0.1");
}

TEST_F(IndiConnection, DisconnectTakesTheMountsPropertiesAway) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"DISCONNECT", true}});
  // A disconnect that was asked for ends in Idle; Alert is kept for a connection that failed or
  // was lost.
  const auto idle = client().WaitForState("CONNECTION", "Idle", mark);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->SwitchOn("DISCONNECT"));
  EXPECT_TRUE(client().WaitForDeletion("EQUATORIAL_EOD_COORD", mark));
  EXPECT_TRUE(client().WaitForDeletion("TELESCOPE_HOME", mark));
  // The address stays defined while disconnected, since a client needs it to choose where to
  // connect next.
  EXPECT_TRUE(client().Current("DEVICE_ADDRESS"));

  // And it connects again.
  const std::size_t again = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  EXPECT_TRUE(client().WaitForState("CONNECTION", "Ok", again));
  EXPECT_TRUE(client().WaitForState("EQUATORIAL_EOD_COORD", "Ok", again));
}

// The fault: SIMULATION answered "Simulation is enabled" and the real
// controller was driven anyway.
TEST_F(IndiConnection, SimulationEnabledStillDroveTheController) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string port = ProfileValue("Port");
  std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "SIMULATION", {{"ENABLE", true}});
  ASSERT_TRUE(client().WaitForState("SIMULATION", "Ok", mark));
  mark = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  const auto connected = client().WaitForState("CONNECTION", "Ok", mark);
  ASSERT_TRUE(connected);
  // The coordinates are defined once the mount is connected, so the sync below has to wait for
  // them.
  ASSERT_TRUE(client().WaitForState("EQUATORIAL_EOD_COORD", "Ok", mark));
  // A sync moves the simulated mount's coordinates at once.
  client().SetSwitch(kDevice, "ON_COORD_SET", {{"SYNC", true}});
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", 6.5}, {"DEC", -10.0}});
  // The state alone isn't enough, as an Ok update may still carry the old position. The wait
  // therefore also looks for the new values; adding 10.0 to DEC measures the distance from -10.
  const auto synced = client().WaitFor(
      [](const IndiElement& element) {
        return element.name == "EQUATORIAL_EOD_COORD" && element.state == "Ok" &&
               std::abs(element.Number("RA") - 6.5) < 0.01 &&
               std::abs(element.Number("DEC") + 10.0) < 0.01;
      },
      mark);
  EXPECT_TRUE(synced);
  // The streamed part is evaluated when the check fails, that is, when there is at least one
  // command, so front() isn't called on an empty list.
  EXPECT_TRUE(Commands().empty()) << "the controller was reached: " << Commands().front();
  // Simulation must leave the profile's port alone, or the later connection would not find the
  // controller again.
  EXPECT_EQ(ProfileValue("Port"), port);

  // Off again, the next connection is the controller's.
  mark = client().Mark();
  client().SetSwitch(kDevice, "CONNECTION", {{"DISCONNECT", true}});
  ASSERT_TRUE(client().WaitForState("CONNECTION", "Idle", mark));
  client().SetSwitch(kDevice, "SIMULATION", {{"DISABLE", true}});
  // IsUpdate leaves out the property's definition, so this waits for the answer to the request.
  // Simulation has to be off before the next CONNECT is sent.
  ASSERT_TRUE(client().WaitFor(
      [](const IndiElement& element) {
        return element.name == "SIMULATION" && element.IsUpdate() && element.SwitchOn("DISABLE");
      },
      mark));
  client().SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  // The mark from before the disconnect still serves, because that request was answered with Idle,
  // so the next Ok belongs to the new connection.
  ASSERT_TRUE(client().WaitForState("CONNECTION", "Ok", mark));
  EXPECT_TRUE(FindCommand("getstatus"));
  EXPECT_FALSE(FindCommand("align?"));
}

TEST_F(IndiLink, ControllerThatStopsAnsweringIsConnectionAlert) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  // No client request follows the fault, so the driver has to notice the silence by itself and
  // report it on CONNECTION.
  simulator().faults().Add(sim::Fault::Hang());
  const auto lost = client().WaitForState("CONNECTION", "Alert", mark);
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->message.find("Lost the hand controller at 127.0.0.1:"), std::string::npos)
      << lost->message;
  EXPECT_NE(lost->message.find("stopped answering"), std::string::npos) << lost->message;
  EXPECT_TRUE(lost->SwitchOn("DISCONNECT"));
  // A lost link takes the mount's properties away just as a requested disconnect does, so no stale
  // position stays on show.
  EXPECT_TRUE(client().WaitForDeletion("EQUATORIAL_EOD_COORD", mark));
}

}  // namespace
}  // namespace torvik::indi::testing
