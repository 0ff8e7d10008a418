#include "platform/catalogue.hpp"

#include <erfa.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace torvik::platform {
namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;
constexpr double kHours = 12.0 / std::numbers::pi;
// TT - UT1 near now; it only turns the Moon's parallax, where a minute of
// it moves the Moon by a fraction of an arcsecond.
constexpr double kTtMinusUt1Days = 69.2 / 86400.0;

bool Skipped(char c) {
  return c == ' ' || c == '_';
}

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string Folded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (!Skipped(c)) out += Lower(c);
  }
  return out;
}

// Whether `name`, folded, starts with (or, whole, equals) the folded
// `folded`: the table is walked on every keystroke of the search box, so
// its thousand names are compared where they lie rather than copied.
bool FoldedMatch(std::string_view name, std::string_view folded, bool whole) {
  std::size_t at = 0;
  for (const char c : name) {
    if (Skipped(c)) continue;
    if (at == folded.size()) return !whole;
    if (Lower(c) != folded[at++]) return false;
  }
  return at == folded.size();
}

void FromVector(const double p[3], double& ra_hours, double& dec_degrees) {
  double theta = 0;
  double phi = 0;
  eraC2s(const_cast<double*>(p), &theta, &phi);
  ra_hours = eraAnp(theta) * kHours;
  dec_degrees = phi * kDegrees;
}

// The place a geocentric direction of the ICRS is seen at, of date: the
// same reduction as a star's, which carries the aberration and the bending
// by the Sun that the planets' light has too.
void FromAstrometric(const double p[3], JulianDate tt, SkyPlace& place) {
  FromVector(p, place.j2000_ra_hours, place.j2000_dec_degrees);
  ApparentOfDate(place.j2000_ra_hours, place.j2000_dec_degrees, tt, place.ra_hours,
                 place.dec_degrees);
}

// The Moon is close enough that where on the Earth one stands moves it by
// up to a degree: from the centre to the site, on a spherical Earth.
void MoonFromSite(SkyPlace& moon, double distance_au, JulianDate tt, double latitude_degrees,
                  double longitude_degrees) {
  constexpr double kEarthRadiusAu = 6378.14 / 149597870.7;
  const double sin_parallax = kEarthRadiusAu / distance_au;
  const double gst = eraGst06a(tt.day, tt.fraction - kTtMinusUt1Days, tt.day, tt.fraction);
  const double lst = gst + longitude_degrees / kDegrees;
  const double hour_angle = lst - moon.ra_hours / kHours;
  const double dec = moon.dec_degrees / kDegrees;
  const double lat = latitude_degrees / kDegrees;
  const double a = std::cos(lat) * sin_parallax;
  const double shift =
      std::atan2(-a * std::sin(hour_angle), std::cos(dec) - a * std::cos(hour_angle));
  const double top_dec =
      std::atan2((std::sin(dec) - std::sin(lat) * sin_parallax) * std::cos(shift),
                 std::cos(dec) - a * std::cos(hour_angle));
  double ra = moon.ra_hours / kHours + shift;
  moon.ra_hours = eraAnp(ra) * kHours;
  moon.dec_degrees = top_dec * kDegrees;
}

}  // namespace

JulianDate TtFromUnixMs(long long unix_ms) {
  const double days = static_cast<double>(unix_ms) / 86400000.0;
  const double utc1 = 2440587.5;
  double tai1 = 0;
  double tai2 = 0;
  JulianDate tt;
  eraUtctai(utc1, days, &tai1, &tai2);
  eraTaitt(tai1, tai2, &tt.day, &tt.fraction);
  return tt;
}

void ApparentOfDate(double ra_hours, double dec_degrees, JulianDate tt, double& ra_of_date,
                    double& dec_of_date) {
  double ri = 0;
  double di = 0;
  double eo = 0;
  eraAtci13(ra_hours / kHours, dec_degrees / kDegrees, 0, 0, 0, 0, tt.day, tt.fraction, &ri, &di,
            &eo);
  // CIRS counts right ascension from the CIO; the controller, like every
  // mount, from the true equinox.
  ra_of_date = eraAnp(ri - eo) * kHours;
  dec_of_date = di * kDegrees;
}

std::optional<SkyPlace> SolarSystemPlace(std::string_view body, JulianDate tt,
                                         std::optional<Site> site) {
  const std::string folded = Folded(body);
  SkyPlace place;
  place.kind = CatalogueKind::SolarSystem;
  double earth_helio[2][3];
  double earth_bary[2][3];
  eraEpv00(tt.day, tt.fraction, earth_helio, earth_bary);
  if (folded == "moon") {
    place.name = "Moon";
    place.magnitude = -12.7;
    double pv[2][3];
    eraMoon98(tt.day, tt.fraction, pv);
    // Geometric and geocentric already: only precession and nutation
    // remain, and light takes a second and a quarter.
    double rc2i[3][3];
    eraC2i06a(tt.day, tt.fraction, rc2i);
    double cirs[3];
    eraRxp(rc2i, pv[0], cirs);
    FromVector(pv[0], place.j2000_ra_hours, place.j2000_dec_degrees);
    double ri = 0;
    FromVector(cirs, ri, place.dec_degrees);
    place.ra_hours = eraAnp(ri / kHours - eraEo06a(tt.day, tt.fraction)) * kHours;
    if (site) {
      MoonFromSite(place, eraPm(pv[0]), tt, site->latitude_degrees, site->longitude_degrees);
    }
    return place;
  }
  if (folded == "sun") {
    place.name = "Sun";
    place.magnitude = -26.7;
    double p[3];
    eraSxp(-1.0, earth_helio[0], p);
    FromAstrometric(p, tt, place);
    return place;
  }
  static constexpr std::pair<std::string_view, double> kPlanets[] = {
      {"Mercury", -0.4}, {"Venus", -4.2}, {"Mars", 0.7},   {"Jupiter", -2.2},
      {"Saturn", 0.6},   {"Uranus", 5.7}, {"Neptune", 7.8}};
  for (int n = 0; n < 7; ++n) {
    if (Folded(kPlanets[n].first) != folded) continue;
    place.name = std::string(kPlanets[n].first);
    place.magnitude = kPlanets[n].second;
    double pv[2][3];
    eraPlan94(tt.day, tt.fraction, n + 1, pv);
    double p[3];
    eraPmp(pv[0], earth_helio[0], p);
    // Where the planet was when the light now arriving left it.
    constexpr double kLightDayAu = 173.1446327;
    const double delay_days = eraPm(p) / kLightDayAu;
    double back[3];
    eraSxp(delay_days, pv[1], back);
    eraPmp(p, back, p);
    FromAstrometric(p, tt, place);
    return place;
  }
  return std::nullopt;
}

std::optional<SkyPlace> FindCatalogueObject(std::string_view name, JulianDate tt,
                                            std::optional<Site> site) {
  if (auto body = SolarSystemPlace(name, tt, site)) return body;
  const std::string folded = Folded(name);
  if (folded.empty()) return std::nullopt;
  const auto table = CatalogueTable();
  const CatalogueEntry* found = nullptr;
  for (const CatalogueEntry& entry : table) {
    if (FoldedMatch(entry.name, folded, true) ||
        (!entry.other_name.empty() && FoldedMatch(entry.other_name, folded, true))) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) {
    for (const CatalogueAlias& alias : CatalogueAliases()) {
      if (FoldedMatch(alias.name, folded, true)) {
        found = &table[alias.entry];
        break;
      }
    }
  }
  if (found == nullptr) return std::nullopt;
  SkyPlace place{std::string(found->name), found->kind,       0, 0, found->magnitude,
                 found->ra_hours,          found->dec_degrees};
  ApparentOfDate(found->ra_hours, found->dec_degrees, tt, place.ra_hours, place.dec_degrees);
  return place;
}

std::vector<std::string> CatalogueNamesLike(std::string_view prefix, std::size_t limit) {
  const std::string folded = Folded(prefix);
  std::vector<std::string> names;
  const auto consider = [&](std::string_view name, std::string_view other) {
    if (names.size() >= limit) return;
    if (FoldedMatch(name, folded, false) || (!other.empty() && FoldedMatch(other, folded, false))) {
      names.emplace_back(name);
    }
  };
  for (const std::string_view body : kSolarSystemBodies) consider(body, {});
  for (const CatalogueEntry& entry : CatalogueTable()) consider(entry.name, entry.other_name);
  for (const CatalogueAlias& alias : CatalogueAliases()) consider(alias.name, {});
  return names;
}

}  // namespace torvik::platform
