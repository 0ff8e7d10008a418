// The texts of parameter values and of answers, apart from HTTP: which
// texts are taken as which values, and how values are written.
#include "alpaca/values.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "alpaca/protocol.hpp"
#include "automation/runtime.hpp"

namespace torvik::alpaca {
namespace {

using automation::Variant;

// Each row goes through ParseValue with the type it names, and an empty optional means the text
// was refused. A new accepted or refused form needs just one more row.
TEST(AlpacaValues, TextsAreTakenOnlyInTheirTypesForm) {
  struct Case {
    ValueType type;
    std::string text;
    std::optional<Variant> expected;
  };
  // The number rows sit at the edges of their types: 1e308 still fits a double, while 1e999
  // overflows and is refused instead of becoming infinity, and 2147483648 is one above the largest
  // int32. Empty text is refused for numbers and booleans but is a valid String.
  const std::vector<Case> cases{
      {ValueType::Double, "1.5", Variant(1.5)},
      {ValueType::Double, "-0.25", Variant(-0.25)},
      {ValueType::Double, "+3", Variant(3.0)},
      {ValueType::Double, "2.5E-3", Variant(2.5e-3)},
      {ValueType::Double, "1e308", Variant(1e308)},
      {ValueType::Double, "1e999", std::nullopt},
      {ValueType::Double, "NaN", std::nullopt},
      {ValueType::Double, "inf", std::nullopt},
      {ValueType::Double, "", std::nullopt},
      {ValueType::Double, "abc", std::nullopt},
      {ValueType::Double, "1.5.1", std::nullopt},
      {ValueType::Double, "0x1p3", std::nullopt},
      {ValueType::Int32, "42", Variant(std::int32_t{42})},
      {ValueType::Int32, "-2147483648", Variant(std::numeric_limits<std::int32_t>::min())},
      {ValueType::Int32, "2147483648", std::nullopt},
      {ValueType::Int32, "4.0", std::nullopt},
      {ValueType::Int32, "", std::nullopt},
      {ValueType::Bool, "true", Variant(true)},
      {ValueType::Bool, "FALSE", Variant(false)},
      {ValueType::Bool, "True", Variant(true)},
      {ValueType::Bool, "1", std::nullopt},
      {ValueType::Bool, "", std::nullopt},
      {ValueType::Bool, "truee", std::nullopt},
      {ValueType::String, "", Variant("")},
      {ValueType::String, "getstatus", Variant("getstatus")},
  };
  for (const Case& c : cases) {
    // A failed row doesn't end the loop, so the message carries the type and text to tell which
    // rows failed.
    EXPECT_EQ(ParseValue(c.type, c.text), c.expected)
        << ValueTypeText(c.type) << ": '" << c.text << "'";
  }
}

TEST(AlpacaValues, IdsAreUnsigned32BitDecimals) {
  EXPECT_EQ(ParseUInt32("0"), 0u);
  EXPECT_EQ(ParseUInt32("4294967295"), 4294967295u);
  // 4294967296 is 2^32, one past the largest value. The rest show that signs, spaces, a hex prefix
  // and a fraction are refused, not trimmed or skipped.
  for (const std::string bad : {"", " ", "-1", "+1", "4294967296", "1 ", "0x1", "1.0"}) {
    EXPECT_EQ(ParseUInt32(bad), std::nullopt) << "'" << bad << "'";
  }
}

TEST(AlpacaValues, DatesAreIsoUtcTextBothWays) {
  using namespace std::chrono;
  const auto time =
      sys_days(year{2016} / 3 / 4) + hours(17) + minutes(45) + seconds(31) + microseconds(123456);
  // The fraction is written in seven digits, units of 100 ns, so 123456 microseconds become
  // 1234560.
  EXPECT_EQ(FormatIsoUtc(time_point_cast<system_clock::duration>(time)),
            "2016-03-04T17:45:31.1234560Z");
  struct Case {
    std::string text;
    bool valid;
  };
  // A fraction may be left out, but a point needs a digit after it. The zone is required, as Z or
  // as an offset with a colon and an hour below 24. February 29 passes in 2024 and fails in 2023,
  // which is no leap year.
  const std::vector<Case> cases{
      {"2016-03-04T17:45:31.1234560Z", true}, {"2016-03-04T17:45:31Z", true},
      {"2016-03-04T17:45:31.5Z", true},       {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},        {"2016-03-04T17:45:31", false},
      {"2016-03-04 17:45:31Z", false},        {"2016-03-04T24:00:00Z", false},
      {"2016-13-04T17:45:31Z", false},        {"2016-03-04T17:45:31.Z", false},
      {"2016-03-04T17:45:31+00:00", true},    {"16-03-04T17:45:31Z", false},
      {"2016-03-04T17:45:31+0000", false},    {"2016-03-04T17:45:31+24:00", false},
      {"2016-03-04T17:45:31.5+01:00", true},  {"2016-03-04T17:45:31.Z+01:00", false},
  };
  for (const Case& c : cases) {
    // Only acceptance is checked here; the instants that offsets lead to are compared in the next
    // test.
    EXPECT_EQ(ParseIsoUtc(c.text).has_value(), c.valid) << c.text;
  }
  const auto read = ParseIsoUtc("2016-03-04T17:45:31.1234560Z");
  ASSERT_TRUE(read);
  EXPECT_EQ(FormatIsoUtc(*read), "2016-03-04T17:45:31.1234560Z");
  // Through the driver's date type and back.
  const auto date = ParseValue(ValueType::Date, "2016-03-04T17:45:31Z");
  ASSERT_TRUE(date);
  // The text had no fraction, yet seven zeros come back: the written form has a fixed width.
  EXPECT_EQ(ToJson(*date), boost::json::value("2016-03-04T17:45:31.0000000Z"));
}

// ASCOM's own Python client sends isoformat() text, an offset and six
// fraction digits; it was refused with 400.
TEST(AlpacaValues, UtcDateWithAnOffsetIsConvertedToUtc) {
  using namespace std::chrono;
  // Builds an expected instant on one fixed day, cast to the system clock's own duration.
  const auto utc = [](int h, int m, int s, int us) {
    return time_point_cast<system_clock::duration>(sys_days(year{2026} / 12 / 22) + hours(h) +
                                                   minutes(m) + seconds(s) + microseconds(us));
  };
  EXPECT_EQ(ParseIsoUtc("2026-12-22T07:08:05.434322+00:00"), utc(7, 8, 5, 434322));
  // The offset is subtracted to reach UTC: 08:08:05 less one hour is 07:08:05, and below, 02:38:05
  // less minus 4:30 is the same instant.
  EXPECT_EQ(ParseIsoUtc("2026-12-22T08:08:05+01:00"), utc(7, 8, 5, 0));
  EXPECT_EQ(ParseIsoUtc("2026-12-22T02:38:05-04:30"), utc(7, 8, 5, 0));
  // Subtracting the hour crosses midnight, so the expected date is the day before, which the
  // helper's fixed day can't express.
  EXPECT_EQ(ParseIsoUtc("2026-12-22T00:30:00+01:00"),
            time_point_cast<system_clock::duration>(sys_days(year{2026} / 12 / 21) + hours(23) +
                                                    minutes(30)));
}

// Typed clients read 30 as an integer and fail on a member that is a double.
TEST(AlpacaValues, DoublesThatAreWholeNumbersStillReadAsFloatingPoint) {
  std::string out;
  // The last 30 is an integer and stays bare, while 30.0 gets its ".0". 1e300 needs none, as its
  // exponent already marks it as floating point.
  AppendJson(out, boost::json::array{30.0, -2.0, 1e300, 0.5, 30});
  EXPECT_EQ(out, "[30.0,-2.0,1e+300,0.5,30]");
}

// A client's bytes go back in error messages; invalid UTF-8 made the whole
// answer invalid JSON.
TEST(AlpacaValues, InvalidUtf8EchoedIntoJsonIsReplaced) {
  // The input literal is split before "b" because b is a hex digit and would otherwise be read as
  // part of the \x80 escape.
  std::string out;
  // A stray byte, é, €, an overlong "/", a surrogate, a cut-off sequence.
  AppendJsonString(out,
                   "a\xff\xc3\xa9\xe2\x82\xac\xc0\xaf\xed\xa0\x80"
                   "b\xe2\x82");
  EXPECT_EQ(out,
            "\"a\\ufffd\xc3\xa9\xe2\x82\xac\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"
            "b\\ufffd\\ufffd\"");
  // Boost.JSON's parser refuses invalid UTF-8 by default, so parsing also proves the encoding.
  EXPECT_NO_THROW(boost::json::parse(out));
}

TEST(AlpacaValues, JsonIsWrittenCompactlyWithShortestNumbers) {
  std::string out;
  AppendJson(out, boost::json::object{{"a", 1.5},
                                      {"b", 23.999999999},
                                      {"c", -3},
                                      {"d", boost::json::array{true, nullptr, "x\"\n\x01"}},
                                      {"e", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(out, R"({"a":1.5,"b":23.999999999,"c":-3,"d":[true,null,"x\"\n\u0001"],"e":null})");
}

TEST(AlpacaValues, FormsDecodePlusAndEscapes) {
  // A plus becomes a space, but %2b stays a literal plus, so escapes must not be decoded before
  // pluses are replaced. The empty piece in "&&" gives no field, whereas "C" and "=x" are kept
  // with an empty value and an empty name.
  const auto fields = DecodeForm("A=1+2&b=%41%2b&C&=x&d=&&e=%C3%A9");
  ASSERT_TRUE(fields);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"A", "1 2"}, {"b", "A+"}, {"C", ""}, {"", "x"}, {"d", ""}, {"e", "\xC3\xA9"}};
  // Stops the test on a wrong count, since the loop indexes both lists by the same position.
  ASSERT_EQ(fields->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*fields)[i].name, expected[i].first);
    EXPECT_EQ((*fields)[i].value, expected[i].second);
  }
  // A percent sign needs two hex digits after it, in names as well as values; one bad escape
  // refuses the whole form.
  for (const std::string broken : {"a=%", "a=%4", "a=%G1", "%zz=1"}) {
    EXPECT_FALSE(DecodeForm(broken)) << broken;
  }
}

}  // namespace
}  // namespace torvik::alpaca
