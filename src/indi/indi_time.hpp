// INDI's texts for time and place and the driver's values: TIME_UTC carries
// ISO 8601 UTC texts and an offset in hours, GEOGRAPHIC_COORD longitudes run
// from 0 to 360 east, while the driver keeps automation dates and longitudes
// east positive from -180 to 180.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automation/variant.hpp"

namespace torvik::indi {

// "2006-07-14T12:05:09".
std::string FormatUtc(automation::Date date);

// "YYYY-MM-DDTHH:MM:SS", with an optional fraction of a second (rounded to
// the nearest second, since the controller's clock holds whole seconds) and
// an optional "Z"; nothing for any other text or an impossible date.
std::optional<automation::Date> ParseUtc(std::string_view text);

// The UTC offset as INDI drivers write it: "9.00", "-5.50".
std::string FormatOffset(double hours);

// -135.5 becomes 224.5; 0 to 360 stays.
double LongitudeTo360(double east_degrees);

}  // namespace torvik::indi
