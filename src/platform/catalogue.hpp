// The objects a user may go to by name: a table of bright stars, the
// Messier objects and the brighter NGC/IC objects at their J2000 places,
// and the Sun, the Moon and the
// planets, placed for a given moment with ERFA. The mount works in its
// own equatorial system (apparent, of date), so every place leaves here
// converted to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::platform {

enum class CatalogueKind { Star, DeepSky, SolarSystem };

// One row of the built-in table: its J2000 place.
struct CatalogueEntry {
  std::string_view name;
  std::string_view other_name;  // a second name it is found by ("Alpha Lyrae"), or empty
  CatalogueKind kind;
  double ra_hours;  // J2000
  double dec_degrees;
  double magnitude;
};

std::span<const CatalogueEntry> CatalogueTable();

// A further name of a row ("Orion Nebula" for M42, "IC 1824" for the
// NGC 1027 it duplicates): `entry` indexes CatalogueTable().
struct CatalogueAlias {
  std::string_view name;
  std::uint16_t entry;
};

std::span<const CatalogueAlias> CatalogueAliases();

// The bodies placed for a moment rather than read from the table.
inline constexpr std::string_view kSolarSystemBodies[] = {
    "Sun", "Moon", "Mercury", "Venus", "Mars", "Jupiter", "Saturn", "Uranus", "Neptune"};

// A place in the mount's system: right ascension and declination of date
// (equinox-based, as the controller reports them).
struct SkyPlace {
  std::string name;
  CatalogueKind kind = CatalogueKind::Star;
  double ra_hours = 0;
  double dec_degrees = 0;
  double magnitude = 0;
  // The J2000 place of a table row; for a body, its geocentric astrometric place.
  double j2000_ra_hours = 0;
  double j2000_dec_degrees = 0;
};

// Terrestrial Time as a two-part Julian date, from a UTC moment in
// milliseconds since 1970.
struct JulianDate {
  double day = 0;
  double fraction = 0;
};
JulianDate TtFromUnixMs(long long unix_ms);

// A J2000 place carried to the apparent place of date.
void ApparentOfDate(double ra_hours, double dec_degrees, JulianDate tt, double& ra_of_date,
                    double& dec_of_date);

// Where on the Earth the sky is seen from: north and east positive.
struct Site {
  double latitude_degrees = 0;
  double longitude_degrees = 0;
};

// Where a body of the solar system (by one of kSolarSystemBodies' names)
// is seen at `tt`; nothing for another name. With a site, the Moon is seen
// from it; the rest always from the Earth's centre (their parallax is
// under 10 arcseconds).
std::optional<SkyPlace> SolarSystemPlace(std::string_view body, JulianDate tt,
                                         std::optional<Site> site);

// The object of that name (any casing, spaces ignored: "m 42", "vega",
// "Alpha Lyrae", "NGC 1976", "orion nebula", "ngc224"), of date at `tt`.
std::optional<SkyPlace> FindCatalogueObject(std::string_view name, JulianDate tt,
                                            std::optional<Site> site);

// Names starting like `prefix` (same folding), at most `limit`: a row's
// own name, or the further name that matched.
std::vector<std::string> CatalogueNamesLike(std::string_view prefix, std::size_t limit);

}  // namespace torvik::platform
