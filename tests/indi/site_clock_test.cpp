// The controller's clock and site through TIME_UTC and GEOGRAPHIC_COORD.
#include <gtest/gtest.h>

#include "indi_fixture.hpp"

namespace torvik::indi::testing {
namespace {

using IndiClock = IndiTest;
using IndiSite = IndiTest;

TEST_F(IndiClock, TimeWriteSetsTheControllersClock) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("TIME_UTC", "Ok"));
  const std::size_t mark = client().Mark();
  client().SetText(kDevice, "TIME_UTC", {{"UTC", "2006-07-14T12:05:09"}, {"OFFSET", "0"}});
  const auto set = client().WaitFor(
      [](const IndiElement& element) {
        return element.name == "TIME_UTC" && element.state == "Ok" &&
               element.message.starts_with("The hand controller's clock is set");
      },
      mark);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Value("UTC"), "2006-07-14T12:05:09");
  // The offset is the controller's time zone, whatever the client sent.
  EXPECT_EQ(set->Value("OFFSET"), "9.00");
  EXPECT_TRUE(FindCommand("settime?time2006+07+14+21+05+09"));
}

TEST_F(IndiClock, TimeThatDoesNotReadIsAlertAndSendsNothing) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("TIME_UTC", "Ok"));
  for (const char* text : {"yesterday", "2006-07-14 12:05:09", "2006-02-30T00:00:00",
                           "2006-07-14T24:00:00", "2006-07-14T12:05:09+02:00"}) {
    SCOPED_TRACE(text);
    const std::size_t mark = client().Mark();
    client().SetText(kDevice, "TIME_UTC", {{"UTC", text}, {"OFFSET", "9"}});
    EXPECT_TRUE(client().WaitForState("TIME_UTC", "Alert", mark));
  }
  EXPECT_FALSE(FindCommand("settime"));
}

TEST_F(IndiSite, SiteWriteIsAlertWithAdviceAndSendsNothing) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("GEOGRAPHIC_COORD", "Ok"));
  const std::size_t mark = client().Mark();
  client().SetNumber(kDevice, "GEOGRAPHIC_COORD", {{"LAT", 10}, {"LONG", 20}, {"ELEV", 0}});
  const auto refused = client().WaitForState("GEOGRAPHIC_COORD", "Alert", mark);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->message.find("setup page"), std::string::npos) << refused->message;
  EXPECT_NEAR(refused->Number("LAT"), 35.0 + 40.0 / 60, 1e-9);
  EXPECT_NEAR(refused->Number("LONG"), 135.5, 1e-9);
  EXPECT_FALSE(FindCommand("setplace"));
  EXPECT_FALSE(FindCommand("reset"));
}

}  // namespace
}  // namespace torvik::indi::testing
