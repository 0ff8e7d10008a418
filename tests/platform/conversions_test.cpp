/*
 * Checks the sexagesimal and pattern conversions between text and numbers. Most tests walk a table
 * whose rows hold an input and the exact text or number it must give, so a new rule is usually one
 * more row. The writers and the reader are tested apart and then chained, text made by one being
 * read by the other. Input that cannot be converted must end in a ComError with a fixed code, not
 * in some other exception.
 */
#include <gtest/gtest.h>

#include "automation/com_error.hpp"
#include "platform/util.hpp"

namespace torvik::platform {
namespace {

struct DmsCase {
  const char* text;
  double degrees;
};

// The sign belongs to the whole angle, not to its first number: "-33:52" is -(33 + 52/60), and
// "-00+30.0" must still come out as -0.5 although its whole part is zero. Colon, plus and blank
// all separate the parts. Text with no number in it reads as 0 without an error.
TEST(DMSToDegrees, ReadsColonFormsAndTheControllersDeclination) {
  const DmsCase cases[] = {
      {"135:30", 135.5},
      {"-33:52", -(33 + 52 / 60.0)},
      {"35:40", 35 + 40 / 60.0},
      {"0:00", 0.0},
      {"+45+10.0", 45 + 10 / 60.0},
      {"-33+52.0", -(33 + 52 / 60.0)},
      {"+45:10", 45 + 10 / 60.0},
      {"12 34 56.7", 12 + 34 / 60.0 + 56.7 / 3600},
      {"-00+30.0", -0.5},
      {"90", 90.0},
      {" 7:30", 7.5},
      {"", 0.0},
      {"abc", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(DMSToDegrees(c.text), c.degrees, 1e-12) << c.text;
  }
}

struct SexagesimalCase {
  double value;
  const char* hours_text;
  const char* degrees_text;
};

// Each value goes through both writers: hours carry no plus sign, degrees always show one. For
// 5.575 the fraction gives 0.575 * 60 = 34.5 minutes.
TEST(SexagesimalText, HoursAndDegreesWithPlusAndOneDecimalOfMinutes) {
  const SexagesimalCase cases[] = {
      {5.575, "05+34.5", "+05+34.5"},
      {0.0, "00+00.0", "+00+00.0"},
      {23.999, "23+59.9", "+23+59.9"},
      // Minutes that round to 60 carry into the whole part.
      {10.9999, "11+00.0", "+11+00.0"},
      {-33 - 52 / 60.0, "-33+52.0", "-33+52.0"},
      {90.0, "90+00.0", "+90+00.0"},
      {-90.0, "-90+00.0", "-90+00.0"},
      // Rounds to zero: no minus sign on a zero.
      {-0.0001, "00+00.0", "+00+00.0"},
      {135.5, "135+30.0", "+135+30.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoursToHM(c.value, "+", "", 1), c.hours_text) << c.value;
    EXPECT_EQ(DegreesToDM(c.value, "+", "", 1), c.degrees_text) << c.value;
  }
  // With no decimals the point goes as well, and 34.5 minutes round up to 35.
  EXPECT_EQ(HoursToHM(5.575, ":", "m", 0), "05:35m");
  EXPECT_EQ(DegreesToDM(45.5, "d", "'", 2), "+45d30.00'");
}

TEST(SexagesimalText, HoursThatRoundUpTo24WentOutAs24) {
  const SexagesimalCase cases[] = {
      {23 + 59 / 60.0 + 59.7 / 3600, "00+00.0", "+24+00.0"},
      {23.9999999, "00+00.0", "+24+00.0"},
      {23 + 59.94 / 60, "23+59.9", "+23+59.9"},
      {24.0, "24+00.0", "+24+00.0"},  // not below 24: as it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HoursToHM(c.value, "+", "", 1), c.hours_text);
    EXPECT_EQ(DegreesToDM(c.value, "+", "", 1), c.degrees_text);
  }
}

struct OverflowCase {
  double value;
  int decimals;
};

TEST(SexagesimalText, HugeValueOverflowedLlroundIntoALengthError) {
  const OverflowCase cases[] = {
      {1.5e16, 1}, {-1.5e16, 1}, {1e300, 0}, {1.5e11, 6}, {2e17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(c.decimals));
    try {
      HoursToHM(c.value, "+", "", c.decimals);
      // Does not leave the test as FAIL would, so the degrees and the remaining rows are still
      // tried.
      ADD_FAILURE() << "no error for hours";
    } catch (const automation::ComError& e) {
      EXPECT_EQ(e.hresult(), automation::HResult(0x800A0006u));
    }
    try {
      DegreesToDM(c.value, "+", "", c.decimals);
      ADD_FAILURE() << "no error for degrees";
    } catch (const automation::ComError& e) {
      EXPECT_EQ(e.hresult(), automation::HResult(0x800A0006u));
    }
  }
  // Large values whose minutes can still be counted are written out.
  EXPECT_EQ(HoursToHM(1e9, "+", "", 1), "1000000000+00.0");
  EXPECT_EQ(DegreesToDM(-1e15, "+", "", 1), "-1000000000000000+00.0");
}

TEST(SexagesimalText, ReadsBackThroughDMSToDegrees) {
  for (double v : {-89.95, -12.3456, 0.05, 45.1234, 89.99}) {
    // One decimal of minutes can be off by half a tenth, 0.05 / 60 of a degree. -12.3456 is
    // written as -12+20.7 and reads back as -12.345.
    EXPECT_NEAR(DMSToDegrees(DegreesToDM(v, "+", "", 1)), v, 0.05 / 60 + 1e-12) << v;
  }
}

struct FormatCase {
  automation::Variant value;
  const char* pattern;
  const char* text;
};

// The pattern sets a least width, not a greatest: 1234 through "00" keeps its four digits, and the
// minus of "-05" is not counted. Text that holds a number is formatted as one, other text passes
// through unchanged, and an empty Variant gives empty text.
TEST(FormatNumber, ZeroIsAlwaysADigitAndHashOnlyWhenSignificant) {
  const FormatCase cases[] = {
      {automation::Variant(135.0), "000", "135"},
      {automation::Variant(5.0), "000", "005"},
      {automation::Variant(5.0), "00", "05"},
      {automation::Variant(7.0), "##0", "7"},
      {automation::Variant(0.0), "##0", "0"},
      {automation::Variant(0.0), "#0", "0"},
      {automation::Variant(0.0), "#", ""},
      {automation::Variant(59.9999), "#0", "60"},
      {automation::Variant(2.5), "0", "3"},  // halves away from zero, unlike CInt
      {automation::Variant(-5.0), "00", "-05"},
      {automation::Variant(1234.0), "00", "1234"},
      {automation::Variant("7"), "00", "07"},
      {automation::Variant(" 30 "), "00", "30"},
      {automation::Variant("abc"), "000", "abc"},
      {automation::Variant(), "00", ""},
      {automation::Variant(3.14159), "0.00", "3.14"},
      {automation::Variant(3.1), "0.##", "3.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.value, c.pattern), c.text) << c.pattern << " " << c.text;
  }
}

TEST(FormatNumber, RefusesPatternsItDoesNotKnow) {
  try {
    FormatNumber(automation::Variant(1.0), "0x0");
    FAIL() << "no error";
  } catch (const automation::ComError& e) {
    EXPECT_EQ(e.hresult(), automation::kRtInvalidProcedureCall);
  }
}

TEST(Util2, PlatformVersionNamesThisBuild) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the version itself open.
  EXPECT_EQ(Util2().PlatformVersion().rfind("Torvik platform ", 0), 0u);
}

}  // namespace
}  // namespace torvik::platform
