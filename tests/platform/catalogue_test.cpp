// The built-in catalogue against published places: the table's J2000 rows,
// the reduction to the place of date, and the Sun, the Moon and a planet
// against the worked examples of Meeus, Astronomical Algorithms (2nd ed.).
#include "platform/catalogue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace torvik::platform {
namespace {

constexpr double kArcsecond = 1.0 / 3600.0;

double Hms(double h, double m, double s) {
  return h + m / 60 + s / 3600;
}
double Dms(double sign, double d, double m, double s) {
  return sign * (d + m / 60 + s / 3600);
}

// Right ascension compared on the sky, in degrees of arc.
double RaGap(double a_hours, double b_hours, double dec_degrees) {
  double gap = std::fmod(std::abs(a_hours - b_hours), 24.0);
  if (gap > 12) gap = 24 - gap;
  return gap * 15 * std::cos(dec_degrees * M_PI / 180);
}

TEST(Catalogue, FindsTableRowsAtTheirPublishedJ2000Places) {
  struct Case {
    std::string name;
    double ra_hours;
    double dec_degrees;
  };
  const Case cases[] = {
      {"Vega", Hms(18, 36, 56.336), Dms(1, 38, 47, 1.28)},
      {"alpha lyrae", Hms(18, 36, 56.336), Dms(1, 38, 47, 1.28)},
      {"Polaris", Hms(2, 31, 49.09), Dms(1, 89, 15, 50.8)},
      {"M42", Hms(5, 35, 17.3), Dms(-1, 5, 23, 28)},
      {"m 42", Hms(5, 35, 17.3), Dms(-1, 5, 23, 28)},
      {"NGC 1976", Hms(5, 35, 17.3), Dms(-1, 5, 23, 28)},
      {"Sirius", Hms(6, 45, 8.917), Dms(-1, 16, 42, 58.02)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = FindCatalogueObject(c.name, {2451545.0, 0}, std::nullopt);
    ASSERT_TRUE(place.has_value());
    EXPECT_LT(RaGap(place->j2000_ra_hours, c.ra_hours, c.dec_degrees), kArcsecond);
    EXPECT_NEAR(place->j2000_dec_degrees, c.dec_degrees, kArcsecond);
  }
  EXPECT_FALSE(FindCatalogueObject("M111", {2451545.0, 0}, std::nullopt));
  EXPECT_FALSE(FindCatalogueObject("", {2451545.0, 0}, std::nullopt));
}

// Meeus example 23.a: theta Persei on 2028 November 13.19 TD, with the
// proper motion the example adds taken back out (0.989 s, -2.58").
TEST(Catalogue, CarriesAJ2000PlaceToItsPlaceOfDate) {
  double ra = 0;
  double dec = 0;
  ApparentOfDate(Hms(2, 44, 11.986), Dms(1, 49, 13, 42.48), {2462088.69, 0}, ra, dec);
  EXPECT_LT(RaGap(ra, Hms(2, 46, 13.401), dec), kArcsecond);
  EXPECT_NEAR(dec, Dms(1, 49, 21, 10.03), kArcsecond);
}

TEST(Catalogue, PlacesTheSunTheMoonAndAPlanetAsTheWorkedExamplesDo) {
  struct Case {
    std::string body;
    double tt;
    double ra_hours;
    double dec_degrees;
    double tolerance_arcseconds;  // what the series ERFA sums can promise
  };
  const Case cases[] = {
      // Example 25.a (apparent, of date), 47.a (geocentric) and 33.a.
      {"Sun", 2448908.5, 198.378178 / 15, -7.783871, 5},
      {"Moon", 2448724.5, 134.688470 / 15, 13.768368, 30},
      {"Venus", 2448976.5, Hms(21, 4, 41.454), Dms(-1, 18, 53, 16.84), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto place = SolarSystemPlace(c.body, {c.tt, 0}, std::nullopt);
    ASSERT_TRUE(place.has_value());
    EXPECT_LT(RaGap(place->ra_hours, c.ra_hours, c.dec_degrees),
              c.tolerance_arcseconds * kArcsecond);
    EXPECT_NEAR(place->dec_degrees, c.dec_degrees, c.tolerance_arcseconds * kArcsecond);
  }
}

// From the site the Moon stands lower than from the Earth's centre, by up
// to its parallax of about a degree.
TEST(Catalogue, SeesTheMoonFromTheSite) {
  const JulianDate tt{2448724.5, 0};
  const auto centre = SolarSystemPlace("Moon", tt, std::nullopt);
  const auto site = SolarSystemPlace("Moon", tt, Site{52, 5});
  ASSERT_TRUE(centre && site);
  const double gap = std::hypot(RaGap(centre->ra_hours, site->ra_hours, site->dec_degrees),
                                centre->dec_degrees - site->dec_degrees);
  EXPECT_GT(gap, 0.1);
  EXPECT_LT(gap, 1.1);
}

TEST(Catalogue, ListsNamesByTheirStart) {
  const auto names = CatalogueNamesLike("m4", 20);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("M4") || name == "Mars") << name;
  EXPECT_EQ(CatalogueNamesLike("ve", 5).front(), "Venus");
}

}  // namespace
}  // namespace torvik::platform
