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
// 224.5 becomes -135.5: east positive from -180 to 180.
double LongitudeTo180(double east_degrees);

// The angle rounded to whole minutes of arc, which is all the controller's
// site holds.
double ToWholeMinutes(double degrees);

// The command that writes a site into the controller, as the setup writes
// it: "setplace?longitude=E135+30&latitude=N35+05&timezone=9", the angles in
// whole degrees and minutes with a hemisphere letter, the "+" unescaped.
std::string SetPlaceCommand(double latitude, double longitude, std::string_view timezone);

}  // namespace torvik::indi
