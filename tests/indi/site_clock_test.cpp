// The controller's clock and site through TIME_UTC and GEOGRAPHIC_COORD.
#include <gtest/gtest.h>

#include <chrono>

#include "indi_fixture.hpp"

namespace torvik::indi::testing {
namespace {

using IndiClock = IndiTest;

// Writes a UTC time and checks both ends: what the driver shows the client afterwards and the
// local time it sends to the controller.
TEST_F(IndiClock, TimeWriteSetsTheControllersClock) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  // Waits for the property's first Ok, so the write does not run into the initial reading of the
  // clock.
  ASSERT_TRUE(client().WaitForState("TIME_UTC", "Ok"));
  const std::size_t mark = client().Mark();
  client().SetText(kDevice, "TIME_UTC", {{"UTC", "2006-07-14T12:05:09"}, {"OFFSET", "0"}});
  const auto set = client().WaitFor(
      [](const IndiElement& element) {
        // An Ok alone could come from an ordinary reading of the clock; the message ties it to
        // this write.
        return element.name == "TIME_UTC" && element.state == "Ok" &&
               element.message.starts_with("The hand controller's clock is set");
      },
      mark);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Value("UTC"), "2006-07-14T12:05:09");
  // The offset is the controller's time zone, whatever the client sent.
  EXPECT_EQ(set->Value("OFFSET"), "9.00");
  // The controller is given local time: 12:05:09 UTC plus its 9 hours is 21:05:09 on the same day.
  // The OFFSET of 0 that the client sent plays no part.
  EXPECT_TRUE(FindCommand("settime?time2006+07+14+21+05+09"));
}

TEST_F(IndiClock, TimeThatDoesNotReadIsAlertAndSendsNothing) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("TIME_UTC", "Ok"));
  // In turn: no date at all, a space in place of the T, a day February does not have, hour 24, and
  // a zone suffix after the seconds.
  for (const char* text : {"yesterday", "2006-07-14 12:05:09", "2006-02-30T00:00:00",
                           "2006-07-14T24:00:00", "2006-07-14T12:05:09+02:00"}) {
    SCOPED_TRACE(text);
    const std::size_t mark = client().Mark();
    client().SetText(kDevice, "TIME_UTC", {{"UTC", text}, {"OFFSET", "9"}});
    EXPECT_TRUE(client().WaitForState("TIME_UTC", "Alert", mark));
  }
  // Checked once after the loop, since the journal covers the whole run and so all the texts.
  EXPECT_FALSE(FindCommand("settime"));
}

constexpr const char* kQuestion =
    "Change the Longitude, Latitude or Timezone requires the hand controller to be reset. Is "
    "it okay to proceed?";

// Shared first step of the site tests: write a site that differs from the controller's and see the
// question arrive. The ASSERTs in AskFor() return only from the helper, so a caller must check
// HasFatalFailure() before it goes on.
class IndiSiteChange : public IndiTest {
 protected:
  // Writes a site and waits for the reset question.
  void AskFor(double latitude, double longitude) {
    const std::size_t mark = client().Mark();
    client().SetNumber(kDevice, "GEOGRAPHIC_COORD",
                       {{"LAT", latitude}, {"LONG", longitude}, {"ELEV", 0}});
    ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Busy", mark));
    const auto question = client().WaitFor(
        [](const IndiElement& element) {
          return element.name == "TORVIK_SITE_RESET" && element.message == kQuestion;
        },
        mark);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->state, "Busy");
  }
};

TEST_F(IndiSiteChange, ChangedSiteAsksAndNoSendsNothing) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok"));
  AskFor(10, 20);
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "TORVIK_SITE_RESET", {{"KEEP", true}});
  // Idle, not Ok, tells the client that its write was not taken. The values go back to the
  // controller's own site: N35+40 is 35.6667 degrees, and 135.5 is 135 degrees 30 minutes east.
  const auto kept = client().WaitForState("GEOGRAPHIC_COORD", "Idle", mark);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message, "Your change to Longitude, Latitude or Timezone will be ignored.");
  EXPECT_NEAR(kept->Number("LAT"), 35.0 + 40.0 / 60, 1e-9);
  EXPECT_NEAR(kept->Number("LONG"), 135.5, 1e-9);
  EXPECT_TRUE(client().WaitForDeletion("TORVIK_SITE_RESET", mark));
  // The prefixes are left short, without a "?", so that any form of either command would be found.
  EXPECT_FALSE(FindCommand("setplace"));
  EXPECT_FALSE(FindCommand("reset"));
  EXPECT_EQ(simulator().Mount().latitude, "N35+40");
}

TEST_F(IndiSiteChange, ConfirmedChangeResetsTheControllerAndWritesTheSite) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok"));
  AskFor(35.0 + 5.0 / 60, 135.5);
  ASSERT_FALSE(HasFatalFailure());
  // Marked after the question, so the Ok waited for below can only follow the answer.
  std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "TORVIK_SITE_RESET", {{"RESET", true}});
  const auto changed = client().WaitForState("GEOGRAPHIC_COORD", "Ok", mark);
  ASSERT_TRUE(changed);
  EXPECT_NEAR(changed->Number("LAT"), 35.0 + 5.0 / 60, 1e-9);
  EXPECT_NEAR(changed->Number("LONG"), 135.5, 1e-9);
  const auto reset = FindCommand("reset?reset");
  const auto place = FindCommand("setplace?");
  ASSERT_TRUE(reset);
  ASSERT_TRUE(place);
  // The order matters: the site is written only after the controller has been reset.
  EXPECT_LT(reset->sequence, place->sequence);
  EXPECT_EQ(place->command, "setplace?longitude=E135+30&latitude=N35+05&timezone=9");
  EXPECT_EQ(simulator().Mount().latitude, "N35+05");

  // The controller waits in INIT: the next change is written without a reset.
  const std::size_t journal_mark = simulator().journal().Entries().size();
  // INDI counts longitude eastwards from 0 to 360, so 354.8833 degrees is 5 degrees 7 minutes west
  // and becomes W005+07. The negative latitude becomes S33+52.
  AskFor(-(33.0 + 52.0 / 60), 360.0 - (5.0 + 7.0 / 60));
  ASSERT_FALSE(HasFatalFailure());
  mark = client().Mark();
  // The question is still put and answered as before; only the reset command is left out.
  client().SetSwitch(kDevice, "TORVIK_SITE_RESET", {{"RESET", true}});
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok", mark));
  // Searches from journal_mark, because the reset of the first change is still in the journal.
  EXPECT_FALSE(FindCommand("reset", journal_mark));
  const auto west = FindCommand("setplace?", journal_mark);
  ASSERT_TRUE(west);
  EXPECT_EQ(west->command, "setplace?longitude=W005+07&latitude=S33+52&timezone=9");
}

TEST_F(IndiSiteChange, UnchangedSiteSendsNothingAndAsksNothing) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok"));
  const std::size_t mark = client().Mark();
  // Within the controller's whole minutes of the site it has.
  client().SetNumber(kDevice, "GEOGRAPHIC_COORD",
                     {{"LAT", 35.0 + 40.2 / 60}, {"LONG", 135.5 - 0.1 / 60}, {"ELEV", 120}});
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok", mark));
  // This wait is meant to run out, so it gets a short limit of its own. The written values round
  // to the controller's 35 degrees 40 minutes and 135 degrees 30 minutes; cutting 29.9 minutes
  // down to 29 would have made a change of it.
  EXPECT_FALSE(client().WaitFor(
      [](const IndiElement& element) { return element.name == "TORVIK_SITE_RESET"; }, mark,
      std::chrono::milliseconds(200)));
  EXPECT_FALSE(FindCommand("setplace"));
  EXPECT_FALSE(FindCommand("reset"));
}

// The fault: a client that wrote a site other than the controller's and
// never answered the reset question left GEOGRAPHIC_COORD Busy for ever.
class IndiSiteQuestion : public IndiSiteChange {
 protected:
  // Has to be in place before the server starts, since the driver gets its environment through
  // indiserver. The 500 ms appear as "0.5 s" in the messages expected below.
  IndiSiteQuestion() { environment_.push_back("TORVIK_INDI_SITE_QUESTION_MS=500"); }
};

// With no answer given, the question lapses: the property goes from Busy to Idle, shows the
// controller's site again, and the question is withdrawn.
TEST_F(IndiSiteQuestion, UnansweredSiteQuestionStaysBusyForEver) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok"));
  // Taken before AskFor(), which itself waits for the Busy update, so that its message can still
  // be found and compared here.
  const std::size_t mark = client().Mark();
  AskFor(10, 20);
  ASSERT_FALSE(HasFatalFailure());
  const auto asked = client().WaitForState("GEOGRAPHIC_COORD", "Busy", mark);
  ASSERT_TRUE(asked);
  EXPECT_EQ(
      asked->message,
      "The new site needs a reset of the hand controller: answer \"Reset Hand Controller\" "
      "(TORVIK_SITE_RESET) on the Site Management tab within 0.5 s, or the site stays as it is.");

  const auto idle = client().WaitForState("GEOGRAPHIC_COORD", "Idle", mark);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->message,
            "The reset question had no answer within 0.5 s; the site is unchanged. Write the site "
            "again to be asked again.");
  EXPECT_NEAR(idle->Number("LAT"), 35.0 + 40.0 / 60, 1e-9);
  EXPECT_NEAR(idle->Number("LONG"), 135.5, 1e-9);
  EXPECT_TRUE(client().WaitForDeletion("TORVIK_SITE_RESET", mark));

  // An answer after the time-out changes nothing.
  const std::size_t late = client().Mark();
  client().SetSwitch(kDevice, "TORVIK_SITE_RESET", {{"RESET", true}});
  // An unrelated write sent after the late answer: once its Ok is back, the driver has had the
  // answer before it, and the checks that nothing was sent mean something.
  client().SetNumber(kDevice, "TORVIK_POLLING_INTERVAL", {{"INTERVAL", 4}});
  ASSERT_TRUE(client().WaitForState("TORVIK_POLLING_INTERVAL", "Ok", late));
  EXPECT_FALSE(FindCommand("setplace"));
  EXPECT_FALSE(FindCommand("reset"));
  EXPECT_EQ(simulator().Mount().latitude, "N35+40");
  EXPECT_EQ(client().Current("GEOGRAPHIC_COORD")->state, "Idle");
}

}  // namespace
}  // namespace torvik::indi::testing
