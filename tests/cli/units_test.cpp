// The command line's own pieces: coordinates as people type them, the exit
// status of each error number, and the names offered for a mistyped one.
#include <gtest/gtest.h>

#include "automation/com_error.hpp"
#include "cli/coordinates.hpp"
#include "cli/exit_status.hpp"
#include "cli/values.hpp"

namespace torvik::cli {
namespace {

TEST(CliCoordinates, ReadsDecimalAndSexagesimalAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The sign covers the whole value, so "-0:30" is -0.5 although its first field is zero. Only the
  // last field may carry a fraction: "5h34.5m" reads, "5.5:30" does not. Minutes and seconds stop
  // below 60. The degree-sign literal is split because the hex escape would otherwise swallow the
  // digits 00 after it.
  const Case cases[] = {
      {"5.575", 5.575},
      {"05:34:30", 5 + 34 / 60.0 + 30 / 3600.0},
      {"5h34m30s", 5 + 34 / 60.0 + 30 / 3600.0},
      {"5h34.5m", 5 + 34.5 / 60},
      {"+22:00:48", 22 + 48 / 3600.0},
      {"-22d00m48s", -(22 + 48 / 3600.0)},
      {"22\xC2\xB0"
       "00'48\"",
       22 + 48 / 3600.0},
      {"-0:30", -0.5},
      {" 12 30 00 ", 12.5},
      {"5:60:00", std::nullopt},
      {"5:30:60", std::nullopt},
      {"5.5:30", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"--5", std::nullopt},
      {"nan", std::nullopt},
      {"-inf", std::nullopt},
      {"infinity", std::nullopt},
      {"5:nan", std::nullopt},
      {"12:30:inf", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = ParseSexagesimal(c.text);
    // Ends the test on a mismatch, so both optionals hold a value where they are dereferenced
    // below.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_NEAR(*value, *c.value, 1e-12);
    }
  }
}

TEST(CliCoordinates, FormatsRoundTheLastDigitWithoutSixtySeconds) {
  EXPECT_EQ(FormatHours(5.575), "05:34:30.0");
  // 0.0036 seconds short of 24 hours: rounding carries through every field, and the hour wraps to
  // 00.
  EXPECT_EQ(FormatHours(23.999999), "00:00:00.0");
  EXPECT_EQ(FormatHours(-1), "23:00:00.0");
  EXPECT_EQ(FormatDegrees(22.0133333), "+22:00:48");
  // The minus must survive although the whole degrees are zero.
  EXPECT_EQ(FormatDegrees(-0.5), "-00:30:00");
  EXPECT_EQ(FormatDegrees(10.99999), "+11:00:00");
}

TEST(CliCoordinates, SeparationIsTheAngleOnTheSky) {
  EXPECT_NEAR(Separation(0, 0, 1, 0), 15, 1e-9);
  // The shortest way between these points runs over the pole, 30 + 30 degrees, not along the
  // parallel.
  EXPECT_NEAR(Separation(0, 60, 12, 60), 60, 1e-9);
  EXPECT_NEAR(Separation(5, 20, 5, 20), 0, 1e-12);
}

TEST(CliExitStatus, EachKindOfErrorHasItsOwnStatus) {
  struct Case {
    std::uint32_t number;
    int status;
  };
  // Full and short numbers share a status, as 0x80040401 and 0x401 do.
  const Case cases[] = {
      {0x80040404u, kExitNotConnected}, {0x407u, kExitNotConnected},
      {0x80040401u, kExitInvalidValue}, {0x401u, kExitInvalidValue},
      {0x80020005u, kExitInvalidValue}, {0x80040400u, kExitNotImplemented},
      {0x400u, kExitNotImplemented},    {0x40Cu, kExitNotImplemented},
      {0x80040403u, kExitFailure},      {0x800A000Du, kExitFailure},
      {0x500u, kExitFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(ExitStatusFor(automation::HResult(c.number)), c.status);
  }
  // No row above yields kExitUsage, so it is compared separately.
  EXPECT_NE(kExitNotConnected, kExitUsage);
}

TEST(CliNames, OffersTheNearestNamesBestFirst) {
  const std::vector<std::string> names = {"RightAscension",    "RightAscensionRate", "Declination",
                                          "SlewToCoordinates", "SlewToTarget",       "AbortSlew"};
  EXPECT_EQ(ClosestNames("rightascenson", names), std::vector<std::string>{"RightAscension"});
  EXPECT_EQ(ClosestNames("Declinaton", names), std::vector<std::string>{"Declination"});
  // A fragment matches anywhere in a name: both SlewTo names and AbortSlew.
  EXPECT_EQ(ClosestNames("Slew", names).size(), 3u);
  EXPECT_TRUE(ClosestNames("Focuser", names).empty());
  EXPECT_EQ(DidYouMean("Focuser", names), "");
  // The leading space lets the hint follow another sentence directly; with no near name the result
  // is empty.
  EXPECT_EQ(DidYouMean("SlewToTarge", names), " Did you mean SlewToTarget?");
}

}  // namespace
}  // namespace torvik::cli
