// The built-in catalogue against published places: the table's J2000 rows
// (the typed-in ones against SIMBAD's places, the NGC/IC ones against OpenNGC's),
// the reduction to the place of date, and the Sun, the Moon and a planet
// against the worked examples of Meeus, Astronomical Algorithms (2nd ed.).
#include "platform/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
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
      {"NGC 253", Hms(0, 47, 33.12), Dms(-1, 25, 17, 17.6)},
      {"ngc253", Hms(0, 47, 33.12), Dms(-1, 25, 17, 17.6)},
      {"Silver Coin", Hms(0, 47, 33.12), Dms(-1, 25, 17, 17.6)},
      {"NGC224", Hms(0, 42, 44.3), Dms(1, 41, 16, 9)},
      {"andromeda galaxy", Hms(0, 42, 44.3), Dms(1, 41, 16, 9)},
      {"ORION NEBULA", Hms(5, 35, 17.3), Dms(-1, 5, 23, 28)},
      {"IC 434", Hms(5, 41, 0.88), Dms(-1, 2, 27, 13.6)},
      {"Omega Centauri", Hms(13, 26, 45.89), Dms(-1, 47, 28, 36.7)},
      {"ngc 7000", Hms(20, 59, 17.14), Dms(1, 44, 31, 43.6)},
      // OpenNGC's duplicate entry finds the object it duplicates.
      {"IC 1824", Hms(2, 42, 35.06), Dms(1, 61, 35, 39.7)},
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

// The whole table: every Messier object, hundreds of NGC/IC objects, and
// no name that finds two objects, whatever its casing or spacing.
TEST(Catalogue, HoldsTheMessierListAndHundredsOfNgcAndIcObjectsUnderNamesOfTheirOwn) {
  const JulianDate tt{2451545.0, 0};
  for (int n = 1; n <= 110; ++n) {
    const std::string name = "M" + std::to_string(n);
    const auto place = FindCatalogueObject("m " + std::to_string(n), tt, std::nullopt);
    ASSERT_TRUE(place.has_value()) << name;
    EXPECT_EQ(place->name, name);
    EXPECT_EQ(place->kind, CatalogueKind::DeepSky) << name;
  }
  int stars = 0;
  int ngc_ic = 0;
  std::map<std::string, std::size_t> owner;
  const auto table = CatalogueTable();
  const auto claim = [&](std::string_view name, std::size_t row) {
    std::string folded;
    for (const char c : name) {
      if (c != ' ' && c != '_')
        folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto [at, fresh] = owner.emplace(folded, row);
    EXPECT_TRUE(fresh || at->second == row)
        << name << " names " << table[at->second].name << " and " << table[row].name;
  };
  for (std::size_t row = 0; row < table.size(); ++row) {
    const CatalogueEntry& entry = table[row];
    claim(entry.name, row);
    if (!entry.other_name.empty()) claim(entry.other_name, row);
    if (entry.kind == CatalogueKind::Star) ++stars;
    if (entry.name.starts_with("NGC ") || entry.name.starts_with("IC ")) ++ngc_ic;
    EXPECT_GE(entry.ra_hours, 0) << entry.name;
    EXPECT_LT(entry.ra_hours, 24) << entry.name;
    EXPECT_LE(std::abs(entry.dec_degrees), 90) << entry.name;
  }
  for (const CatalogueAlias& alias : CatalogueAliases()) {
    ASSERT_LT(alias.entry, table.size()) << alias.name;
    claim(alias.name, alias.entry);
  }
  EXPECT_GE(stars, 70);
  EXPECT_GE(ngc_ic, 300);
  EXPECT_LE(ngc_ic, 1000);
}

TEST(Catalogue, ListsNamesByTheirStart) {
  const auto names = CatalogueNamesLike("m4", 20);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("M4") || name == "Mars") << name;
  EXPECT_EQ(CatalogueNamesLike("ve", 5).front(), "Venus");
  // A further name is offered as itself, and finds its object.
  const auto orion = CatalogueNamesLike("orion n", 5);
  ASSERT_EQ(orion.size(), 1u);
  EXPECT_EQ(orion.front(), "Orion Nebula");
  const auto ngc = CatalogueNamesLike("ngc 70", 20);
  EXPECT_NE(std::find(ngc.begin(), ngc.end(), "NGC 7000"), ngc.end());
}

}  // namespace
}  // namespace torvik::platform
