// Gotos, syncs, aborts and homing: each goes Busy and is ended by what the
// controller reports, never by waiting on INDI's loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "indi_fixture.hpp"

namespace torvik::indi::testing {
namespace {

// Shared setup for the motion tests. The slew rate goes in from the constructor because Start()
// hands options_ to the simulator, so a test body can still adjust the mount before it calls
// StartConnected().
class IndiMotion : public IndiTest {
 protected:
  IndiMotion() {
    // Slews of a couple of seconds: long enough to be seen Busy and to be
    // aborted, short enough for a test.
    options_.mount.slew_rate_deg_per_s = 15.0;
  }
};

TEST_F(IndiMotion, GotoIsBusyThenOkAtTheTarget) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  // Taken before the write, so that the waits below consider only what arrives from here on; the
  // Ok left over from connecting can't pass for the arrival.
  const std::size_t mark = client().Mark();
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", 2.0}, {"DEC", 20.0}});
  const auto busy = client().WaitForState("EQUATORIAL_EOD_COORD", "Busy", mark);
  ASSERT_TRUE(busy);
  const auto target = client().Current("TARGET_EOD_COORD");
  ASSERT_TRUE(target);
  EXPECT_DOUBLE_EQ(target->Number("RA"), 2.0);
  EXPECT_DOUBLE_EQ(target->Number("DEC"), 20.0);

  const auto done = client().WaitForState("EQUATORIAL_EOD_COORD", "Ok", mark);
  ASSERT_TRUE(done);
  // The tolerances differ in size on the sky: 0.01 of an hour of RA is 0.15 degrees, while 0.01 of
  // a degree of declination is 36 arcseconds.
  EXPECT_NEAR(done->Number("RA"), 2.0, 0.01);
  EXPECT_NEAR(done->Number("DEC"), 20.0, 0.01);
  EXPECT_FALSE(simulator().Mount().slewing);
  // The command carries whole units and minutes to a tenth, joined by "+": 2.0 hours becomes
  // 02+00.0 and 20.0 degrees becomes +20+00.0, where the first "+" is the sign.
  const auto sent = FindCommand("gotoradec?");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->command, "gotoradec?RA=02+00.0&DEC=+20+00.0");
}

// The fault: a NaN goto was told as "Slewing to RA 1011703407:30:08"
// before the driver refused it.
TEST_F(IndiMotion, NanGotoWasToldAsASlewToAnHourOfTenDigits) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD",
                     {{"RA", std::numeric_limits<double>::quiet_NaN()}, {"DEC", 20.0}});
  // Waiting for the Alert first means that whatever the driver said before refusing has already
  // been received when the messages are scanned below.
  const auto refused = client().WaitForState("EQUATORIAL_EOD_COORD", "Alert", mark);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(FindCommand("gotoradec?"));
  const auto received = client().Received();
  // Looks at every element since the write, whatever its property, because the slew text could be
  // attached to another one than the coordinates.
  for (std::size_t i = mark; i < received.size(); ++i) {
    EXPECT_EQ(received[i].message.find("Slewing to RA"), std::string::npos) << received[i].message;
  }
}

// The fault: TARGET_EOD_COORD stayed Busy after the goto had arrived.
TEST_F(IndiMotion, TargetStaysBusyAfterArrival) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", 1.5}, {"DEC", 10.0}});
  ASSERT_TRUE(client().WaitForState("TARGET_EOD_COORD", "Busy", mark));
  const auto arrived = client().WaitForState("EQUATORIAL_EOD_COORD", "Ok", mark);
  ASSERT_TRUE(arrived);
  // Waits from the same mark as the arrival, so the target's Ok may come before or after that of
  // the coordinates.
  const auto target = client().WaitForState("TARGET_EOD_COORD", "Ok", mark);
  ASSERT_TRUE(target);
  EXPECT_DOUBLE_EQ(target->Number("RA"), 1.5);
  EXPECT_DOUBLE_EQ(target->Number("DEC"), 10.0);
  // Reads the latest state as well, since the wait above would be content with an Ok that a later
  // Busy had replaced.
  EXPECT_EQ(client().Current("TARGET_EOD_COORD")->state, "Ok");
}

TEST_F(IndiMotion, SyncSendsAlignAndIsOk) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  // The mode has to be acknowledged before the coordinates are written, as it decides whether they
  // mean a sync or a goto.
  client().SetSwitch(kDevice, "ON_COORD_SET", {{"SYNC", true}});
  ASSERT_TRUE(client().WaitForState("ON_COORD_SET", "Ok", mark));
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", 6.5}, {"DEC", -10.0}});
  ASSERT_TRUE(client().WaitFor(
      [](const IndiElement& element) {
        // Matched on the message, since a plain status update can be Ok too and would not prove
        // that the sync was done.
        return element.name == "EQUATORIAL_EOD_COORD" && element.message == "Synced.";
      },
      mark));
  EXPECT_TRUE(FindCommand("align?"));
  EXPECT_FALSE(FindCommand("gotoradec?"));
  // The next status shows the mount where it was synced to.
  const auto shown = client().WaitFor(
      [](const IndiElement& element) {
        return element.name == "EQUATORIAL_EOD_COORD" && element.state == "Ok" &&
               std::abs(element.Number("RA") - 6.5) < 0.01;
      },
      mark);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(shown->Number("DEC"), -10.0, 0.01);
}

TEST_F(IndiMotion, AbortStopsTheSlew) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", 8.0}, {"DEC", 60.0}});
  ASSERT_TRUE(client().WaitForState("EQUATORIAL_EOD_COORD", "Busy", mark));
  // A second mark, so that neither wait below can be met by an update from before the abort.
  const std::size_t before_abort = client().Mark();
  client().SetSwitch(kDevice, "TELESCOPE_ABORT_MOTION", {{"ABORT", true}});
  const auto aborted = client().WaitForState("TELESCOPE_ABORT_MOTION", "Ok", before_abort);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->message, "Motion aborted.");
  const auto stopped = client().WaitFor(
      [](const IndiElement& element) {
        return element.name == "EQUATORIAL_EOD_COORD" && element.IsUpdate() &&
               (element.state == "Ok" || element.state == "Idle");
      },
      before_abort);
  ASSERT_TRUE(stopped);
  const auto commands = Commands();
  const auto slew = std::find_if(commands.begin(), commands.end(),
                                 [](const std::string& c) { return c.starts_with("gotoradec?"); });
  ASSERT_NE(slew, commands.end());
  // Searches from the goto onwards: a stop sent earlier in the session would not count.
  EXPECT_NE(std::find(slew, commands.end(), "stop"), commands.end());
  EXPECT_FALSE(simulator().Mount().slewing);
  EXPECT_GT(std::abs(simulator().Mount().ra_hours - 8.0), 0.01) << "the slew was not cut short";
}

TEST_F(IndiMotion, RefusedTargetIsAlertWithTheDriversMessage) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    double ra;
    double dec;
    std::string message;
  };
  // Each row has one coordinate out of range and the other valid, so the message shows which check
  // refused it. RA 24 itself is refused: the range ends below it.
  for (const Case& row :
       {Case{24.0, 0.0,
             "Property (Let) TargetRightAscension = 24 is outside of the valid range for this "
             "Property/Method."},
        Case{1.0, 90.5,
             "Property (Let) TargetDeclination = 90.5 is outside of the valid range for this "
             "Property/Method."}}) {
    SCOPED_TRACE(row.message);
    // Marked anew for each row, otherwise the second could pass on the first one's Alert.
    const std::size_t mark = client().Mark();
    client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", row.ra}, {"DEC", row.dec}});
    const auto alert = client().WaitForState("EQUATORIAL_EOD_COORD", "Alert", mark);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message, row.message);
  }
  EXPECT_FALSE(FindCommand("gotoradec?"));
  // A refused target must not cost the client its connection.
  EXPECT_TRUE(client().Current("CONNECTION")->SwitchOn("CONNECT"));
}

TEST_F(IndiMotion, FindHomeIsBusyThenOk) {
  // The starting position has to be set before StartConnected(), which creates the simulator from
  // these options.
  options_.mount.ra_hours = 3.0;
  options_.mount.dec_degrees = 30.0;
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "TELESCOPE_HOME", {{"FIND", true}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_HOME", "Busy", mark));
  const auto home = client().WaitForState("TELESCOPE_HOME", "Ok", mark);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->message, "At home.");
  EXPECT_TRUE(FindCommand("home?home"));
  EXPECT_FALSE(simulator().Mount().slewing);
}

}  // namespace
}  // namespace torvik::indi::testing
