// The site poll, the clock poll and its cache, setting the clock, and the
// sidereal time.
#include <cmath>

#include "automation/runtime.hpp"
#include "diag/trace.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverSiteClock = DriverTest;

using automation::DateFromParts;
using driver::Telescope;

const std::map<std::string, std::string> kController = {
    {"start", "OK"},
    {"version", "version=1.3"},
    {"getstatus", "RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"},
    {"getplace", "longitude=W135+30&latitude=N35+40&timezone=-5"},
    {"gettime", "time=2006+07+14+21+05+09"},
};

std::size_t Count(const std::vector<std::string>& commands, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      commands.begin(), commands.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST_F(DriverSiteClock, SiteIsReadOnceFromTheControllersTextForms) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  EXPECT_DOUBLE_EQ(t.GetSiteLongitude(), -135.5);
  EXPECT_DOUBLE_EQ(t.GetSiteLatitude(), 35 + 40 / 60.0);
  EXPECT_DOUBLE_EQ(t.SiteTimezone(), -5);
  clock_.Advance(3'600'000);
  t.GetSiteLatitude();
  EXPECT_EQ(Count(ScriptedCommands(), "getplace"), 1u) << "the site is read once per object";
}

struct SiteCase {
  const char* comment;
  double longitude, latitude, zone;
};

TEST_F(DriverSiteClock, SiteFieldsTable) {
  const SiteCase cases[] = {
      {"longitude=E000+00&latitude=S33+52&timezone=10", 0, -(33 + 52 / 60.0), 10},
      {"longitude=E135+30&latitude=N35+05", 135.5, 35 + 5 / 60.0, 0},  // no zone: 0, still read
      {"longitude=E135+30&latitude=N35+40&timezone=5.5", 135.5, 35 + 40 / 60.0, 5.5},
      {"latitude=N10+30&timezone=9abc", 0, 10.5, 9},
      {"longitude=X12+00&latitude=s01+00&timezone=", 12, 1, 0},  // only "W" and "S" negate
  };
  for (const auto& c : cases) {
    UseScriptedController(kController);
    SetScriptedComment("getplace", c.comment);
    Telescope& t = Connected();
    EXPECT_DOUBLE_EQ(t.GetSiteLongitude(), c.longitude) << c.comment;
    EXPECT_DOUBLE_EQ(t.GetSiteLatitude(), c.latitude) << c.comment;
    EXPECT_DOUBLE_EQ(t.SiteTimezone(), c.zone) << c.comment;
  }
}

TEST_F(DriverSiteClock, SiteFieldWithoutPlusIsAnInvalidArgumentAndTheSiteIsAskedAgain) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  t.SetSiteLatitude(1);  // the next read asks the controller again
  SetScriptedComment("getplace", "longitude=E135+30&latitude=N3540&timezone=9");
  EXPECT_EQ(ErrorOf([&] { t.GetSiteLatitude(); }).hresult(), automation::kRtInvalidProcedureCall);
  SetScriptedComment("getplace", "longitude=E135+30&latitude=N35+40&timezone=9");
  EXPECT_DOUBLE_EQ(t.GetSiteLatitude(), 35 + 40 / 60.0);
}

TEST_F(DriverSiteClock, SiteLetsStoreWithoutSendingAndTheNextReadReplacesThem) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  const std::size_t before = ScriptedCommands().size();
  t.SetSiteLongitude(10);
  t.SetConnected(false);
  t.SetSiteLatitude(20);  // the lets never check the connection
  EXPECT_EQ(ScriptedCommands().size(), before);
  EXPECT_EQ(ErrorOf([&] { t.GetSiteLatitude(); }).description(),
            " failed as the telescope is not connected.");
  t.SetConnected(true);
  EXPECT_DOUBLE_EQ(t.GetSiteLongitude(), -135.5);
}

TEST_F(DriverSiteClock, ClockIsConvertedToUtcWithTheZoneRoundedHalfToEven) {
  const std::pair<const char*, double> zones[] = {{"9", 9}, {"5.5", 6}, {"4.5", 4}, {"-3.5", -4}};
  for (const auto& [zone, hours] : zones) {
    UseScriptedController(kController);
    SetScriptedComment("getplace",
                       std::string("longitude=E135+30&latitude=N35+40&timezone=") + zone);
    Telescope& t = Connected();
    const double expected = DateFromParts(2006, 7, 14, 21, 5, 9).days - hours / 24;
    EXPECT_NEAR(t.GetUTCDate().days, expected, 1e-9) << zone;
  }
}

TEST_F(DriverSiteClock, ClockSetReadsBackUnchanged) {
  Telescope& t = Connected();  // the simulator's zone is 9
  const automation::Date utc = DateFromParts(2006, 7, 14, 12, 5, 9);
  clock_.Advance(10'000);
  t.SetUTCDate(utc);
  EXPECT_EQ(Commands().back(), "settime?time2006+07+14+21+05+09");
  clock_.Advance(10'000);
  // The simulator's clock runs on from the time set.
  EXPECT_NEAR(t.GetUTCDate().days, utc.days, 2.0 / 86400);
}

TEST_F(DriverSiteClock, TwoClockReadsWithinAnIntervalSendOneRequest) {
  SetSetting("Debug", "brisket");
  UseScriptedController(kController);
  Telescope& t = Connected();
  clock_.Advance(10'000);
  const std::size_t before = Count(ScriptedCommands(), "gettime");
  t.GetUTCDate();
  clock_.Advance(499);
  diag::TraceList::Instance().Unload();
  t.GetUTCDate();
  EXPECT_EQ(Count(ScriptedCommands(), "gettime"), before + 1);
  const auto lines = diag::TraceList::Instance().Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(lines[0].find('\t')), "\tPollTime\tcached\t");
  clock_.Advance(1);
  t.GetUTCDate();
  EXPECT_EQ(Count(ScriptedCommands(), "gettime"), before + 2);
}

TEST_F(DriverSiteClock, ClockTextThatIsNotNumbersIsATypeMismatch) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  clock_.Advance(10'000);
  SetScriptedComment("gettime", "time=2006+07+1x+21+05+09");
  EXPECT_EQ(ErrorOf([&] { t.GetUTCDate(); }).hresult(), automation::kRtTypeMismatch);
  // The cache is as it was and the busy flag still set: the next read asks.
  SetScriptedComment("gettime", "time=2006+07+14+21+05+09");
  EXPECT_NEAR(t.GetUTCDate().days, DateFromParts(2006, 7, 14, 26, 5, 9).days, 1e-9);
}

TEST_F(DriverSiteClock, FailedClockPollDisconnectsOnlyWithoutAValidReading) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  const double before = t.GetUTCDate().days;
  clock_.Advance(10'000);
  SetScriptedComment("gettime", "nothing=here");  // "time" is absent: an empty reading
  EXPECT_DOUBLE_EQ(t.GetUTCDate().days, before);
  EXPECT_TRUE(t.GetConnected());

  Telescope& fresh = Create();
  fresh.SetConnected(true);
  EXPECT_FALSE(fresh.GetConnected()) << "the first clock poll got no reading";
}

struct SiderealCase {
  int year, month, day, hour, minute, second;
  double longitude;
  double hours;
};

TEST_F(DriverSiteClock, SiderealTimeFromTheClockAndTheLongitude) {
  const SiderealCase cases[] = {
      {2000, 1, 1, 12, 0, 0, 0, 18.697374558},
      {2006, 7, 14, 12, 5, 9, 135.5, 16.60041729},
      {2006, 7, 14, 12, 5, 9, -135.5, 22.53375063},
  };
  for (const auto& c : cases) {
    UseScriptedController(kController);
    // The controller's clock in UTC, zone 0.
    char time[64];
    std::snprintf(time, sizeof time, "time=%04d+%02d+%02d+%02d+%02d+%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    SetScriptedComment("gettime", time);
    SetScriptedComment("getplace", "longitude=E000+00&latitude=N35+00&timezone=0");
    Telescope& t = Connected();
    t.SetSiteLongitude(c.longitude);  // used as it stands by the sidereal time
    EXPECT_NEAR(t.SiderealTime(), c.hours, 5e-9) << c.year << " " << c.longitude;
  }
}

}  // namespace
}  // namespace torvik::testing
