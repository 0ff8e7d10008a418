// The site poll, the clock poll and its cache, setting the clock, and the
// sidereal time.
#include <chrono>
#include <cmath>

#include "automation/dispatch.hpp"
#include "automation/runtime.hpp"
#include "diag/error_constants.hpp"
#include "diag/trace.hpp"
#include "driver_fixture.hpp"
#include "sim/controller_text.hpp"

namespace torvik::testing {
namespace {

using DriverSiteClock = DriverTest;

using automation::DateFromParts;
using driver::Telescope;
using sim::FormatControllerTime;

// Checks the site and clock values a Telescope derives from the controller's texts, and what it
// sends when the clock is set. Most tests script the replies from this map, replace single ones
// with SetScriptedComment and then connect, since connecting already polls status, site and time.
// The site is kept for the life of the object, so its text must be in place before connecting,
// while the clock reading expires with the polling interval and is renewed by moving clock_ on.
// The zone read with the site turns the controller's local time into UTC and back, and the
// longitude enters the sidereal time. Tests that need a running controller clock use a simulator
// instead.
const std::map<std::string, std::string> kController = {
    {"start", "OK"},
    {"version", "version=1.3"},
    {"getstatus", "RA=5+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE"},
    {"getplace", "longitude=W135+30&latitude=N35+40&timezone=-5"},
    {"gettime", "time=2006+07+14+21+05+09"},
};

// Matches the start of a command, so commands that carry arguments are counted under their name
// too. Searching backwards from position 0 can find the prefix at the very start only.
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
  // An hour is far beyond the polling interval, so a site that expired like the clock reading
  // would be asked for again here.
  clock_.Advance(3'600'000);
  t.GetSiteLatitude();
  EXPECT_EQ(Count(ScriptedCommands(), "getplace"), 1u) << "the site is read once per object";
}

// One reply to getplace and the values it must give: degrees with east and north positive, and the
// zone in hours.
struct SiteCase {
  const char* comment;
  double longitude, latitude, zone;
};

TEST_F(DriverSiteClock, SiteFieldsTable) {
  // The minutes take the sign of the letter: S33+52 is -(33 + 52/60), about -33.87. A missing
  // field reads as 0, and a zone is read as far as it is a number, so "9abc" gives 9.
  const SiteCase cases[] = {
      {"longitude=E000+00&latitude=S33+52&timezone=10", 0, -(33 + 52 / 60.0), 10},
      {"longitude=E135+30&latitude=N35+05", 135.5, 35 + 5 / 60.0, 0},  // no zone: 0, still read
      {"longitude=E135+30&latitude=N35+40&timezone=5.5", 135.5, 35 + 40 / 60.0, 5.5},
      {"latitude=N10+30&timezone=9abc", 0, 10.5, 9},
      {"longitude=X12+00&latitude=s01+00&timezone=", 12, 1, 0},  // only "W" and "S" negate
  };
  for (const auto& c : cases) {
    UseScriptedController(kController);
    // Has to come before connecting, because the object reads the site then and keeps it.
    SetScriptedComment("getplace", c.comment);
    Telescope& t = Connected();
    EXPECT_DOUBLE_EQ(t.GetSiteLongitude(), c.longitude) << c.comment;
    EXPECT_DOUBLE_EQ(t.GetSiteLatitude(), c.latitude) << c.comment;
    EXPECT_DOUBLE_EQ(t.SiteTimezone(), c.zone) << c.comment;
  }
}

TEST_F(DriverSiteClock, SiteFieldWithoutPlusIsAnInvalidArgumentAndTheSiteIsAskedAgain) {
  UseScriptedController(kController);
  SetScriptedComment("getplace", "longitude=E135+30&latitude=N3540&timezone=9");
  Telescope& t = Create();
  // The status poll that ends connecting reads the site first.
  EXPECT_EQ(ErrorOf([&] { t.SetConnected(true); }).hresult(), automation::kRtInvalidProcedureCall);
  // The failed read left no site behind, so the getter asks again and meets the same bad text.
  EXPECT_EQ(ErrorOf([&] { t.GetSiteLatitude(); }).hresult(), automation::kRtInvalidProcedureCall);
  SetScriptedComment("getplace", "longitude=E135+30&latitude=N35+40&timezone=9");
  // Once the text is right the same object recovers, without being created anew.
  EXPECT_DOUBLE_EQ(t.GetSiteLatitude(), 35 + 40 / 60.0);
}

struct SiteWriteCase {
  const char* member;
  double value;
  std::int32_t error;
  // nullptr: the wording is not compared, only the error number.
  const char* description;
};

TEST_F(DriverSiteClock, SiteWritesReportedSuccessAndWereUndoneByTheNextRead) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  // The sidereal time depends on the longitude, so it serves as a second witness that no write got
  // through.
  const double sidereal_before = t.SiderealTime();
  const std::size_t before = ScriptedCommands().size();
  const char* const kLatitudeInController =
      "Property (Let) SiteLatitude is not implemented in this driver: the site lives in the hand "
      "controller and is changed on the setup page.";
  const char* const kLongitudeInController =
      "Property (Let) SiteLongitude is not implemented in this driver: the site lives in the hand "
      "controller and is changed on the setup page.";
  // The range is checked before the refusal: 91 is an invalid value, while -90, on the limit, gets
  // as far as "not implemented". NaN counts as out of range.
  const SiteWriteCase cases[] = {
      {"SiteLatitude", -91, diag::ErrInvalidValue,
       "Property (Let) SiteLatitude = -91 is outside of the valid range for this Property/Method."},
      {"SiteLatitude", 91, diag::ErrInvalidValue,
       "Property (Let) SiteLatitude = 91 is outside of the valid range for this Property/Method."},
      {"SiteLatitude", std::nan(""), diag::ErrInvalidValue, nullptr},
      {"SiteLatitude", -90, diag::ErrNotImplemented, kLatitudeInController},
      {"SiteLatitude", 20, diag::ErrNotImplemented, kLatitudeInController},
      {"SiteLongitude", 500, diag::ErrInvalidValue,
       "Property (Let) SiteLongitude = 500 is outside of the valid range for this "
       "Property/Method."},
      {"SiteLongitude", -180.5, diag::ErrInvalidValue,
       "Property (Let) SiteLongitude = -180.5 is outside of the valid range for this "
       "Property/Method."},
      {"SiteLongitude", 180, diag::ErrNotImplemented, kLongitudeInController},
      {"SiteLongitude", 10, diag::ErrNotImplemented, kLongitudeInController},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.value));
    // Goes through the dispatch by member name, as an automation client would, so one table can
    // serve both properties.
    const auto error =
        ErrorOf([&] { automation::PutProperty(t, c.member, automation::Variant(c.value)); });
    EXPECT_EQ(error.hresult(), c.error);
    if (c.description != nullptr) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // Nothing was stored, nothing sent, and the site still is the controller's.
  EXPECT_EQ(ScriptedCommands().size(), before);
  // A longitude of 10 taken over from the table would move the sidereal time by (10 + 135.5) / 15
  // = 9.7 hours.
  EXPECT_DOUBLE_EQ(t.SiderealTime(), sidereal_before);
  EXPECT_DOUBLE_EQ(t.GetSiteLongitude(), -135.5);
  EXPECT_NEAR(t.GetSiteLatitude(), 35 + 40 / 60.0, 1e-12);

  // With soft errors on the refusal is shown, and still nothing changes.
  t.SetSoftErrors(1);
  t.SetSiteLongitude(10);
  t.SetSiteLatitude(500);
  // One box for each of the two writes; neither raised an error to the caller.
  ASSERT_EQ(ui_.boxes().size(), 2u);
  // The description follows the closing bracket of the number without a blank.
  EXPECT_EQ(ui_.boxes()[0].text, "Error (-2147220480)" + std::string(kLongitudeInController));
  EXPECT_DOUBLE_EQ(t.SiderealTime(), sidereal_before);
  EXPECT_EQ(ScriptedCommands().size(), before);
}

TEST_F(DriverSiteClock, ClockIsConvertedToUtcWithTheZoneAsTheControllerGivesIt) {
  // Local 21:05:09 less the zone, to the second; 0.0001 h is 0.36 s.
  const std::pair<const char*, int> zones[] = {{"9", 9 * 3600},
                                               {"5.5", 5 * 3600 + 1800},
                                               {"4.5", 4 * 3600 + 1800},
                                               {"-3.5", -3 * 3600 - 1800},
                                               {"5.75", 5 * 3600 + 2700},
                                               {"12.75", 12 * 3600 + 2700},
                                               {"0.0001", 0}};
  for (const auto& [zone, seconds] : zones) {
    SCOPED_TRACE(zone);
    UseScriptedController(kController);
    SetScriptedComment("getplace",
                       std::string("longitude=E135+30&latitude=N35+40&timezone=") + zone);
    Telescope& t = Connected();
    // The seconds argument may be far below zero, as DateFromParts carries it into the other
    // parts. With zone 9 it is 9 - 32400, which turns 21:05:09 into 12:05:09. The days are
    // compared exactly, so the 0.36 s of zone 0.0001 has to be rounded away.
    EXPECT_EQ(t.GetUTCDate().days, DateFromParts(2006, 7, 14, 21, 5, 9 - seconds).days);
  }
}

// India's 5.5, Iran's -3.5 seen from the other side, Nepal's 5.75 and a
// whole-hour zone, against the real simulator: its battery clock shows the
// local time of the true UTC, and the driver read UTC 30 minutes off with
// the zone rounded to whole hours (a sidereal time 7.5 degrees off), and set
// the controller's clock 30 minutes wrong through UTCDate.
TEST_F(DriverSiteClock, HalfHourZonesPutUtcThirtyMinutesOff) {
  struct Case {
    const char* zone;
    const char* local_read;  // the controller's clock at the true UTC
    const char* local_set;   // what setting UTCDate must write into it
  };
  // True UTC 14 July 2006 12:05:09; the clock set to 2 January 2026 03:04:05.
  const Case cases[] = {
      {"-3.5", "2006+07+14+08+35+09", "2026+01+01+23+34+05"},
      {"5.5", "2006+07+14+17+35+09", "2026+01+02+08+34+05"},
      {"5.75", "2006+07+14+17+50+09", "2026+01+02+08+49+05"},
      {"9", "2006+07+14+21+05+09", "2026+01+02+12+04+05"},
  };
  const automation::Date true_utc = DateFromParts(2006, 7, 14, 12, 5, 9);
  const automation::Date set_utc = DateFromParts(2026, 1, 2, 3, 4, 5);
  // The same instant as true_utc, in the form the simulator's clock takes.
  const auto wall = std::chrono::sys_days{std::chrono::year{2006} / 7 / 14} +
                    std::chrono::hours{12} + std::chrono::minutes{5} + std::chrono::seconds{9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Nothing advances this clock, so the simulator's time stands still and the comparisons below
    // can be exact.
    platform::ManualClock sim_clock(0, wall);
    sim::Simulator sim(sim::SimulatorOptions{.mount = {.timezone = c.zone}, .clock = &sim_clock});
    sim.Start();
    SetSetting("Port", std::to_string(sim.port()));
    Telescope& t = Connected();
    // Checks the simulator first: if its local time were wrong, the driver's UTC below would prove
    // nothing.
    EXPECT_EQ(FormatControllerTime(sim.Mount().controller_time), c.local_read);
    // The zone is taken off again: 17:35:09 less 5.5 hours is 12:05:09.
    EXPECT_EQ(t.GetUTCDate().days, true_utc.days);
    // The simulator's longitude is E135+30.
    EXPECT_NEAR(t.SiderealTime(), 16.60041729, 5e-9);

    t.SetUTCDate(set_utc);
    // Here the zone is added: 03:04:05 with 5.5 gives 08:34:05, and with -3.5 it falls back to
    // 23:34:05 on the day before.
    EXPECT_EQ(sim.journal().Entries().back().command, std::string("settime?time") + c.local_set);
    EXPECT_EQ(FormatControllerTime(sim.Mount().controller_time), c.local_set);
    // No time has passed on clock_ since the earlier read, so a reading kept from before the write
    // would show up here.
    EXPECT_EQ(t.GetUTCDate().days, set_utc.days) << "reads back unchanged";
    t.SetConnected(false);
  }
}

TEST_F(DriverSiteClock, ClockSetReadsBackUnchanged) {
  Telescope& t = Connected();  // the simulator's zone is 9
  const automation::Date utc = DateFromParts(2006, 7, 14, 12, 5, 9);
  clock_.Advance(10'000);
  t.SetUTCDate(utc);
  // 12:05:09 UTC plus the zone of 9 hours.
  EXPECT_EQ(Commands().back(), "settime?time2006+07+14+21+05+09");
  clock_.Advance(10'000);
  // The simulator's clock runs on from the time set.
  EXPECT_NEAR(t.GetUTCDate().days, utc.days, 2.0 / 86400);
}

// A controller time and the UTC that belongs to it. The read test takes utc as the expected
// result, the write test as the input.
struct ZoneShiftCase {
  const char* zone;
  const char* controller_time;
  automation::DateParts utc;
};

TEST_F(DriverSiteClock, ClockReadAMicrosecondOffAWholeSecond) {
  // The zone is subtracted: 00:00:31 with -4 becomes 04:00:31, and 07:08:05 with 9 becomes
  // 22:08:05 of the day before. The last two rows cross 30 December 1899, day 0 of automation
  // dates, in either direction.
  const ZoneShiftCase cases[] = {
      {"-4", "2026+12+22+00+00+31", {2026, 12, 22, 4, 0, 31}},
      {"9", "2026+12+22+07+08+05", {2026, 12, 21, 22, 8, 5}},
      {"-11", "1999+12+31+23+59+59", {2000, 1, 1, 10, 59, 59}},
      {"5", "1899+12+30+03+00+00", {1899, 12, 29, 22, 0, 0}},
      {"-3", "1899+12+29+22+30+01", {1899, 12, 30, 1, 30, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller_time);
    UseScriptedController(kController);
    SetScriptedComment("getplace",
                       std::string("longitude=E000+00&latitude=N35+00&timezone=") + c.zone);
    SetScriptedComment("gettime", std::string("time=") + c.controller_time);
    Telescope& t = Connected();
    const automation::Date expected =
        DateFromParts(c.utc.year, c.utc.month, c.utc.day, c.utc.hour, c.utc.minute, c.utc.second);
    // Exact on purpose: a result a microsecond beside the whole second would pass a tolerance but
    // could show the wrong second when split into parts.
    EXPECT_EQ(t.GetUTCDate().days, expected.days) << "to the bit";
  }
}

TEST_F(DriverSiteClock, ClockSetBefore1899WasShiftedTheWrongWay) {
  // Before day 0 an automation date has a negative day, but its fraction still counts forward: 29
  // December 1899 06:00 is -1.25. Simply adding 9/24 gives -0.875, which means 30 December 21:00,
  // while 15:00 on the 29th is -1.625. The zone therefore cannot be added to the raw number. The
  // last row is a modern date as a control.
  const ZoneShiftCase cases[] = {
      {"9", "1899+12+29+15+00+00", {1899, 12, 29, 6, 0, 0}},
      {"-5", "1899+12+29+01+00+00", {1899, 12, 29, 6, 0, 0}},
      {"9", "1899+12+30+03+30+00", {1899, 12, 29, 18, 30, 0}},
      {"9", "1850+03+01+08+00+01", {1850, 2, 28, 23, 0, 1}},
      {"-4", "2026+12+22+04+00+31", {2026, 12, 22, 8, 0, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller_time);
    UseScriptedController(kController);
    SetScriptedComment("getplace",
                       std::string("longitude=E000+00&latitude=N35+00&timezone=") + c.zone);
    Telescope& t = Connected();
    t.SetUTCDate(
        DateFromParts(c.utc.year, c.utc.month, c.utc.day, c.utc.hour, c.utc.minute, c.utc.second));
    EXPECT_EQ(ScriptedCommands().back(), std::string("settime?time") + c.controller_time);
  }
}

TEST_F(DriverSiteClock, TwoClockReadsWithinAnIntervalSendOneRequest) {
  // The trace switch is read at creation, so it is set before Connected.
  SetSetting("Debug", "brisket");
  UseScriptedController(kController);
  Telescope& t = Connected();
  // Makes the reading taken while connecting stale, so the next read sends a request.
  clock_.Advance(10'000);
  const std::size_t before = Count(ScriptedCommands(), "gettime");
  t.GetUTCDate();
  // One millisecond short of the default interval of 5 tenths of a second.
  clock_.Advance(499);
  // Empties the trace, so that its first line belongs to the second read.
  diag::TraceList::Instance().Unload();
  t.GetUTCDate();
  EXPECT_EQ(Count(ScriptedCommands(), "gettime"), before + 1);
  const auto lines = diag::TraceList::Instance().Lines();
  ASSERT_FALSE(lines.empty());
  // Compared from the first tab on, which leaves out whatever stands before it in the line.
  EXPECT_EQ(lines[0].substr(lines[0].find('\t')), "\tPollTime\tcached\t");
  // Completes the 500 ms: a reading of exactly that age is no longer fresh.
  clock_.Advance(1);
  t.GetUTCDate();
  EXPECT_EQ(Count(ScriptedCommands(), "gettime"), before + 2);
}

TEST_F(DriverSiteClock, ClockTextThatIsNotNumbersIsATypeMismatch) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  clock_.Advance(10'000);
  SetScriptedComment("gettime", "time=2006+07+1x+21+05+09");
  // The day "1x" is refused as a whole, unlike a zone of "9abc", which is read as 9.
  EXPECT_EQ(ErrorOf([&] { t.GetUTCDate(); }).hresult(), automation::kRtTypeMismatch);
  // The cache is as it was and the busy flag still set: the next read asks.
  SetScriptedComment("gettime", "time=2006+07+14+21+05+09");
  // Hour 26 is the local 21 plus 5 for the zone of -5, which DateFromParts carries over to
  // 02:05:09 on 15 July. The clock has not moved since the failure, so the failed poll did not
  // count as a fresh reading.
  EXPECT_NEAR(t.GetUTCDate().days, DateFromParts(2006, 7, 14, 26, 5, 9).days, 1e-9);
}

TEST_F(DriverSiteClock, FailedClockPollDisconnectsOnlyWithoutAValidReading) {
  UseScriptedController(kController);
  Telescope& t = Connected();
  const double before = t.GetUTCDate().days;
  clock_.Advance(10'000);
  SetScriptedComment("gettime", "nothing=here");  // "time" is absent: an empty reading
  // The poll fails without an error, and the earlier reading is handed out again.
  EXPECT_DOUBLE_EQ(t.GetUTCDate().days, before);
  EXPECT_TRUE(t.GetConnected());

  Telescope& fresh = Create();
  fresh.SetConnected(true);
  // With no earlier reading to fall back on, the same reply ends the connection. SetConnected
  // raises nothing, so a caller has to look at GetConnected.
  EXPECT_FALSE(fresh.GetConnected()) << "the first clock poll got no reading";
}

// A UTC time, a longitude in degrees with east positive, and the sidereal time there in hours.
struct SiderealCase {
  int year, month, day, hour, minute, second;
  double longitude;
  double hours;
};

TEST_F(DriverSiteClock, SiderealTimeFromTheClockAndTheLongitude) {
  // 15 degrees make one hour. The last two rows are 271 degrees apart, or 18.0667 hours: 22.5338 +
  // 18.0667 - 24 gives 16.6004, so they check the sign of the longitude and the wrap at 24 as
  // well.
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
    // The longitudes are whole or half degrees.
    char place[64];
    // Splits the longitude into letter, whole degrees and minutes: -135.5 becomes "W135+30". The
    // cast drops the fraction, so the absolute value is taken first and the sign goes into the
    // letter alone.
    std::snprintf(place, sizeof place, "longitude=%c%03d+%02d&latitude=N35+00&timezone=0",
                  c.longitude < 0 ? 'W' : 'E', static_cast<int>(std::fabs(c.longitude)),
                  static_cast<int>(std::fmod(std::fabs(c.longitude), 1.0) * 60));
    SetScriptedComment("getplace", place);
    Telescope& t = Connected();
    EXPECT_NEAR(t.SiderealTime(), c.hours, 5e-9) << c.year << " " << c.longitude;
  }
}

}  // namespace
}  // namespace torvik::testing
