/*
 * Checks the conversion from hour angle and declination to altitude and azimuth, the reduction of
 * angles into a range, and the faults tests can plant in the creation of platform objects. Those
 * faults outlast the call that sets them, so the tests here clear them with an empty set when
 * done.
 */
#include "platform/astro.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/objects.hpp"

namespace torvik::platform {
namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct HorizonCase {
  double latitude, hour_angle_hours, declination;
  double altitude, azimuth;
};

TEST(HadecAa, HourAnglesOnTheEquatorAtLatitude35) {
  const HorizonCase cases[] = {
      {35, 0, 0, 55, 180},   // on the meridian, due south
      {35, 6, 0, 0, 270},    // setting in the west
      {35, -6, 0, 0, 90},    // rising in the east
      {35, 0, 90, 35, 0},    // the pole stands at the latitude, due north
      {-33, 0, -33, 90, 0},  // the zenith; the azimuth is any, ERFA gives 0
  };
  for (const auto& c : cases) {
    double alt = 0, az = 0;
    // Hours become degrees at 15 each, so 6 hours is 90 degrees. In the first case the altitude is
    // 90 - 35 = 55.
    hadec_aa(c.latitude * kDeg, c.hour_angle_hours * 15 * kDeg, c.declination * kDeg, alt, az);
    EXPECT_NEAR(alt / kDeg, c.altitude, 1e-9) << c.hour_angle_hours;
    if (c.altitude < 89.999) {
      EXPECT_NEAR(az / kDeg, c.azimuth, 1e-9) << c.hour_angle_hours;
    }
  }
}

TEST(Range, ReducesIntoHalfOpenInterval) {
  const std::pair<double, double> cases[] = {
      {0, 0}, {360, 0}, {725, 5}, {-10, 350}, {-720, 0}, {359.5, 359.5}, {-1e-17, 0},
  };
  for (const auto& [in, out] : cases) {
    double v = in;
    // 725 loses two turns to give 5. The hard case is -1e-17: adding 360 rounds to exactly 360,
    // which the upper bound forbids, so it must come out as 0.
    range(v, 360);
    EXPECT_NEAR(v, out, 1e-9) << in;
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 360);
  }
}

TEST(LoadAstroSupport, FailsOnlyWhenATestSaysSo) {
  EXPECT_NO_THROW(LoadAstroSupport("/opt/torvik/astro32.dll"));
  SetCreationFaults({.astro = automation::ComError(automation::HResult(0x8007007Eu), "test",
                                                   "The specified module could not be found.")});
  EXPECT_THROW(Util().LoadLibrary("astro32.dll"), automation::ComError);
  SetCreationFaults({});
  EXPECT_NO_THROW(Util().LoadLibrary("astro32.dll"));
}

TEST(CreationFaults, EachPlatformObjectCanBeMadeToFail) {
  const automation::ComError not_registered = automation::RuntimeError(429);
  SetCreationFaults({.util2 = not_registered});
  EXPECT_NO_THROW(CreateUtil());
  // Caught by hand, so that the error's code can be checked as well as its type.
  try {
    CreateUtil2();
    FAIL() << "no error";
  } catch (const automation::ComError& e) {
    EXPECT_EQ(e.hresult(), automation::kRtCantCreateObject);
  }
  SetCreationFaults({});
  EXPECT_NE(CreateUtil2(), nullptr);
}

}  // namespace
}  // namespace torvik::platform
