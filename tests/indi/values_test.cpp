// INDI's time and place texts against the driver's values, and the test
// client's own splitting of the stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "automation/runtime.hpp"
#include "indi/connection_settings.hpp"
#include "indi/indi_time.hpp"
#include "indi_client.hpp"
#include "indi_fixture.hpp"

namespace torvik::indi {
namespace {

// Checks pure conversions between driver values and INDI or controller texts, then the installed
// driver list, then how a stream is cut into elements. The conversion tests mostly walk tables
// that pair an input with its expected result, and a trace names the failing row. The tests share
// no state, so they can run alone or in any order.
TEST(IndiValues, UtcTextsReadAsTheirDates) {
  struct Case {
    std::string text;
    std::optional<automation::DateParts> date;
  };
  // A fraction rounds to the nearest second, and the carry runs through the whole date: 23:59:59.9
  // on 31 December 2006 becomes midnight on 1 January 2007. The rejected rows cover dates that
  // don't exist and text that is cut short or has something left over.
  const Case cases[] = {
      {"2006-07-14T12:05:09", automation::DateParts{2006, 7, 14, 12, 5, 9}},
      {"2006-07-14T12:05:09Z", automation::DateParts{2006, 7, 14, 12, 5, 9}},
      {"2006-07-14T12:05:09.4", automation::DateParts{2006, 7, 14, 12, 5, 9}},
      {"2006-07-14T12:05:09.5", automation::DateParts{2006, 7, 14, 12, 5, 10}},
      {"2006-12-31T23:59:59.9", automation::DateParts{2007, 1, 1, 0, 0, 0}},
      {"2024-02-29T00:00:00", automation::DateParts{2024, 2, 29, 0, 0, 0}},
      {"2023-02-29T00:00:00", std::nullopt},
      {"2006-13-01T00:00:00", std::nullopt},
      {"2006-07-14T12:60:00", std::nullopt},
      {"2006-07-14T12:05", std::nullopt},
      {"2006-07-14T12:05:09.", std::nullopt},
      {"2006-07-14T12:05:09 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    const auto date = ParseUtc(row.text);
    // Must stop the test on a mismatch, because the comparison below dereferences row.date after
    // checking only date.
    ASSERT_EQ(date.has_value(), row.date.has_value());
    if (date) {
      EXPECT_EQ(automation::SplitDate(*date), *row.date);
    }
  }
}

TEST(IndiValues, UtcTextRoundTrips) {
  const automation::Date date = automation::DateFromParts(2006, 7, 14, 12, 5, 9);
  EXPECT_EQ(FormatUtc(date), "2006-07-14T12:05:09");
  EXPECT_EQ(ParseUtc(FormatUtc(date)), date);
}

TEST(IndiValues, LongitudesRunEastFromZeroTo360) {
  // Western longitudes gain a full turn: -135.5 + 360 = 224.5.
  for (const auto& [east, indi] : {std::pair{0.0, 0.0}, std::pair{135.5, 135.5},
                                   std::pair{-135.5, 224.5}, std::pair{-0.25, 359.75}}) {
    SCOPED_TRACE(east);
    EXPECT_DOUBLE_EQ(LongitudeTo360(east), indi);
  }
  EXPECT_EQ(FormatOffset(9), "9.00");
  EXPECT_EQ(FormatOffset(-5.5), "-5.50");
}

TEST(IndiValues, SitesAreWrittenInWholeDegreesAndMinutes) {
  struct Case {
    double latitude;
    double longitude;
    std::string timezone;
    std::string command;
  };
  // The sign becomes a hemisphere letter and the plus only separates degrees from minutes, so -(5
  // + 7/60) is written W005+07. Longitude degrees are padded to three digits and latitude to two,
  // zero counts as east and north, and the time zone text passes through unchanged.
  const Case cases[] = {
      {35.0 + 5.0 / 60, 135.5, "9", "setplace?longitude=E135+30&latitude=N35+05&timezone=9"},
      {-(33.0 + 52.0 / 60), -(5.0 + 7.0 / 60), "-5.5",
       "setplace?longitude=W005+07&latitude=S33+52&timezone=-5.5"},
      // Minutes that round up to 60 carry into the degrees.
      {10.9999, 10.9999, "0", "setplace?longitude=E011+00&latitude=N11+00&timezone=0"},
      {0, 0, "0", "setplace?longitude=E000+00&latitude=N00+00&timezone=0"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(SetPlaceCommand(row.latitude, row.longitude, row.timezone), row.command);
  }
  EXPECT_DOUBLE_EQ(ToWholeMinutes(35.0 + 40.2 / 60), 35.0 + 40.0 / 60);
  // Angles past 180 lose a full turn, 354.5 - 360 = -5.5, while 180 itself stays positive.
  EXPECT_DOUBLE_EQ(LongitudeTo180(354.5), -5.5);
  EXPECT_DOUBLE_EQ(LongitudeTo180(135.5), 135.5);
  EXPECT_DOUBLE_EQ(LongitudeTo180(180.0), 180.0);
}

TEST(IndiValues, PortsAreDecimalFrom1To65535) {
  // The first entry spells out the pair type because the list's element type is deduced from it;
  // the bare braces after it convert to that type. 65536 is one more than 16 bits hold and must be
  // refused, not wrapped to 0.
  for (const auto& [text, port] : {std::pair<std::string, std::optional<std::uint16_t>>{"80", 80},
                                   {"65535", 65535},
                                   {"1", 1},
                                   {"0", std::nullopt},
                                   {"65536", std::nullopt},
                                   {"-1", std::nullopt},
                                   {"8o", std::nullopt},
                                   {" 80", std::nullopt},
                                   {"", std::nullopt}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParsePort(text), port);
  }
}

// What INDI clients and the Web Manager read to offer the driver names the
// program the build makes and the device it defines.
TEST(IndiDriversList, EntryNamesTheProgramAndTheDevice) {
  std::ifstream file(TORVIK_INDI_DRIVERS_XML);
  ASSERT_TRUE(file) << TORVIK_INDI_DRIVERS_XML;
  std::stringstream text;
  text << file.rdbuf();
  const std::string program = std::filesystem::path(TORVIK_INDI_DRIVER).filename().string();
  // This is a plain text search, not XML parsing, so another attribute or a space inside the
  // driver element would fail it.
  EXPECT_NE(text.str().find("<driver name=\"" + std::string(indi::testing::kDevice) + "\">" +
                            program + "</driver>"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("<devGroup group=\"Telescopes\">"), std::string::npos);
}

// The client must read the stream the same however it is cut up.
TEST(IndiClientStream, ElementsReadTheSameSplitAnywhere) {
  const std::string stream =
      "<setNumberVector device=\"Torvik\" name=\"EQUATORIAL_EOD_COORD\" state=\"Busy\" "
      "message=\"Slewing &amp; more\">\n<oneNumber name=\"RA\">\n 2.5\n</oneNumber>"
      "<oneNumber name=\"DEC\">-20:30:00</oneNumber></setNumberVector>\n"
      "<message device=\"Torvik\" message=\"[INFO] hello\"/>\n"
      "<delProperty device=\"Torvik\" name=\"TELESCOPE_HOME\"/>\n";
  // Both ends are included: at 0 the first call gets an empty buffer, and at the full size the
  // second call gets no new text.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    std::string buffer = stream.substr(0, split);
    auto elements = indi::testing::TakeElements(buffer);
    // Relies on the first call leaving any unfinished element in the buffer, so that the remaining
    // text completes it.
    buffer += stream.substr(split);
    auto rest = indi::testing::TakeElements(buffer);
    elements.insert(elements.end(), rest.begin(), rest.end());
    // Stops here on a wrong count, since the checks below index three elements.
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].state, "Busy");
    EXPECT_EQ(elements[0].message, "Slewing & more");
    EXPECT_EQ(elements[0].Number("RA"), 2.5);
    // The minus sign covers the minutes too: -(20 + 30/60) = -20.5, not -19.5.
    EXPECT_EQ(elements[0].Number("DEC"), -20.5);
    EXPECT_EQ(elements[1].tag, "message");
    EXPECT_EQ(elements[2].name, "TELESCOPE_HOME");
    // The newline after the last element must be consumed as well, even when it arrives alone in
    // the second part.
    EXPECT_TRUE(buffer.empty());
  }
}

}  // namespace
}  // namespace torvik::indi
