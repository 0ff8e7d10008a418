// The controller's text forms: what the simulator writes must be what the
// driver reads, and what it accepts must be what the driver writes.
#include "sim/controller_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace torvik::sim {
namespace {

// Hours or degrees come first, then minutes with one decimal: 5.575 hours is 5 hours and 0.575 *
// 60 = 34.5 minutes, so "05+34.5". Right ascension has no sign and wraps at 24, while declination
// always shows its sign.
TEST(ControllerText, FormatsPositionsWithOneDecimalOfMinutes) {
  struct Case {
    double ra_hours;
    std::string ra;
    double dec_degrees;
    std::string dec;
  };
  // Rounding has to come before the split into hours and minutes: 59.97 minutes rounds to 60.0,
  // which turns 23 hours into 24 and so into 00. For -0.0001 degrees the minutes are 0.006 and
  // round to zero, so the sign must be chosen after rounding too.
  const std::vector<Case> cases{
      {0.0, "00+00.0", 0.0, "+00+00.0"},
      {5.575, "05+34.5", 45.0 + 10.0 / 60.0, "+45+10.0"},
      {12.5, "12+30.0", -(33.0 + 52.0 / 60.0), "-33+52.0"},
      // Rounding carries into the hours, never to a minute of 60.
      {23.0 + 59.97 / 60.0, "00+00.0", 89.0 + 59.97 / 60.0, "+90+00.0"},
      {1.0 + 59.96 / 60.0, "02+00.0", -(10.0 + 59.96 / 60.0), "-11+00.0"},
      // A value that rounds to zero has no minus sign.
      {24.0, "00+00.0", -0.0001, "+00+00.0"},
      {-0.5, "23+30.0", -90.0, "-90+00.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRightAscension(c.ra_hours), c.ra) << c.ra_hours;
    EXPECT_EQ(FormatDeclination(c.dec_degrees), c.dec) << c.dec_degrees;
  }
}

// Each text goes through both parsers, and an empty optional means that parser must refuse it.
// "24+00.1" shows the difference: too large for right ascension, but a fine declination.
TEST(ControllerText, ReadsTheCoordinateFormsTheDriverWrites) {
  struct Case {
    std::string text;
    std::optional<double> ra_hours;
    std::optional<double> dec_degrees;
  };
  // "-00+30.0" must give -0.5: the sign has to be kept apart from the degrees, since minus zero
  // degrees alone would lose it. Minutes may reach 60.0 but not pass it, and the limit of 90
  // degrees applies to the whole value, so "+90+00.1" is refused.
  const std::vector<Case> cases{
      {"05+34.5", 5.575, 5.575},
      {"5+34.5", 5.575, 5.575},
      {"+45+10.0", std::nullopt, 45.0 + 10.0 / 60.0},
      {"-33+52.0", std::nullopt, -(33.0 + 52.0 / 60.0)},
      {"-00+30.0", std::nullopt, -0.5},
      {"23+60.0", 0.0, 24.0},  // minutes reaching 60; RA wraps at 24
      {"24+00.0", 0.0, 24.0},
      {"12+30", 12.5, 12.5},  // no decimal
      {"12+30.25", 12.0 + 30.25 / 60.0, 12.0 + 30.25 / 60.0},
      {"24+00.1", std::nullopt, 24.0 + 0.1 / 60.0},
      {"90+00.0", std::nullopt, 90.0},
      {"+90+00.1", std::nullopt, std::nullopt},
      {"12+60.1", std::nullopt, std::nullopt},
      {"0534.5", std::nullopt, std::nullopt},  // no "+"
      {"05:34.5", std::nullopt, std::nullopt},
      {"05+34.", std::nullopt, std::nullopt},
      {"05+.5", std::nullopt, std::nullopt},
      {"123+00.0", std::nullopt, std::nullopt},
      {"05+34.5x", std::nullopt, std::nullopt},
      {"05%2B34.5", std::nullopt, std::nullopt},  // escaped: not what the device reads
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ra = ParseRightAscension(c.text);
    const auto dec = ParseDeclination(c.text);
    // Both parsers must agree with the table on whether there is a value before the optionals are
    // read below.
    ASSERT_EQ(ra.has_value(), c.ra_hours.has_value()) << "RA " << c.text;
    ASSERT_EQ(dec.has_value(), c.dec_degrees.has_value()) << "DEC " << c.text;
    if (ra) {
      EXPECT_DOUBLE_EQ(*ra, *c.ra_hours) << c.text;
    }
    if (dec) {
      EXPECT_DOUBLE_EQ(*dec, *c.dec_degrees) << c.text;
    }
  }
}

// Holds only for texts already in the written form; "5+34.5" is readable but would come back as
// "05+34.5". The results are used without a check, so any text added here must be one the parser
// accepts.
TEST(ControllerText, WritesBackWhatItReads) {
  for (const std::string text : {"00+00.0", "05+34.5", "23+59.9", "12+00.1"}) {
    EXPECT_EQ(FormatRightAscension(*ParseRightAscension(text)), text);
  }
  for (const std::string text : {"+00+00.0", "+45+10.0", "-33+52.0", "-89+59.9", "+90+00.0"}) {
    EXPECT_EQ(FormatDeclination(*ParseDeclination(text)), text);
  }
}

TEST(ControllerText, ReadsAndWritesTheSite) {
  struct Case {
    std::string text;
    bool longitude;  // else latitude
    // The text expected when the angle is written back, or empty if the input must be refused; the
    // degrees of a refused row are not looked at.
    std::optional<std::string> canonical;
    double degrees;
  };
  // West and south are negative: "W005+07" is -(5 + 7/60) degrees. Longitude is written with three
  // digits and latitude with two, so "W5+7" comes back padded. Unlike the coordinates above, a
  // site refuses 60 minutes.
  const std::vector<Case> cases{
      {"E135+30", true, "E135+30", 135.5},
      {"W005+07", true, "W005+07", -(5.0 + 7.0 / 60.0)},
      {"W5+7", true, "W005+07", -(5.0 + 7.0 / 60.0)},
      {"E000+00", true, "E000+00", 0.0},
      {"E180+00", true, "E180+00", 180.0},
      {"E180+01", true, std::nullopt, 0},
      {"E135+60", true, std::nullopt, 0},
      {"E13530", true, std::nullopt, 0},
      {"N135+30", true, std::nullopt, 0},
      {"135+30", true, std::nullopt, 0},
      {"N35+40", false, "N35+40", 35.0 + 40.0 / 60.0},
      {"N35+05", false, "N35+05", 35.0 + 5.0 / 60.0},
      {"S33+52", false, "S33+52", -(33.0 + 52.0 / 60.0)},
      {"N90+00", false, "N90+00", 90.0},
      {"N90+30", false, std::nullopt, 0},
      {"N3540", false, std::nullopt, 0},
      {"E35+40", false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto angle = c.longitude ? ParseLongitude(c.text) : ParseLatitude(c.text);
    ASSERT_EQ(angle.has_value(), c.canonical.has_value()) << c.text;
    if (!angle) continue;
    EXPECT_EQ(c.longitude ? FormatLongitude(*angle) : FormatLatitude(*angle), *c.canonical);
    EXPECT_DOUBLE_EQ(angle->Degrees(), c.degrees) << c.text;
  }
}

TEST(ControllerText, ReadsAndWritesTheTimezone) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  // Offsets from -12 to 14 hours are accepted, fractions included. Writing drops a plus sign, a
  // leading zero and the sign of zero, so "+9" and "09" both become "9".
  const std::vector<Case> cases{
      {"9", "9"},           {"+9", "9"},           {"-5", "-5"},         {"5.5", "5.5"},
      {"09", "9"},          {"-0", "0"},           {"14", "14"},         {"-12", "-12"},
      {"15", std::nullopt}, {"-13", std::nullopt}, {"9h", std::nullopt}, {"", std::nullopt},
      {"5.", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto hours = ParseTimezone(c.text);
    ASSERT_EQ(hours.has_value(), c.canonical.has_value()) << c.text;
    if (hours) {
      EXPECT_EQ(FormatTimezone(*hours), *c.canonical) << c.text;
    }
  }
}

TEST(ControllerText, ReadsAndWritesTheControllerClock) {
  using namespace std::chrono;
  const local_seconds bastille = local_days{2006y / July / 14} + 21h + 5min + 9s;
  EXPECT_EQ(FormatControllerTime(bastille), "2006+07+14+21+05+09");
  EXPECT_EQ(ParseControllerTime("2006+07+14+21+05+09"), bastille);
  // A leap day at its last second: 23 * 3600 + 59 * 60 + 59 = 86,399 seconds after midnight. The
  // same day in 2023 heads the refused list below.
  EXPECT_EQ(ParseControllerTime("2024+02+29+23+59+59"), local_days{2024y / February / 29} + 86399s);

  // Besides dates and times out of range, the list has a wrong separator, a missing digit and a
  // trailing plus. The text starting with "=" has the full 19 characters but is shifted by one, so
  // checking the length alone would let it through.
  for (const std::string bad :
       {"2023+02+29+00+00+00", "2006+13+14+21+05+09", "2006+07+14+24+00+00", "2006+07+14+21+60+00",
        "2006+07+14+21+05+60", "2006-07-14+21+05+09", "2006+07+14+21+05+9", "2006+07+14+21+05+09+",
        "YYYY+MM+DD+hh+mm+ss", "=2006+07+14+21+05+0", ""}) {
    EXPECT_FALSE(ParseControllerTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace torvik::sim
