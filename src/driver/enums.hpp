// The enumerations of the Telescope interface, with the values clients
// send and receive.
#pragma once

#include <cstdint>

namespace torvik::driver {

enum class AlignmentModes : std::int32_t {
  algUnknown = -1,
  algAltAz = 0,
  algPolar = 1,
  algGermanPolar = 2
};
enum class GuideDirections : std::int32_t {
  guideNorth = 0,
  guideSouth = 1,
  guideEast = 2,
  guideWest = 3
};
enum class EquatorialSystems : std::int32_t {
  equOther = 0,
  equLocalTopocentric = 1,
  equJ2000 = 2,
  equJ2050 = 3,
  equB1950 = 4,
};
enum class PierSides : std::int32_t { pierEast = 0, pierWest = 1 };
enum class DriveRates : std::int32_t {
  driveSidereal = 0,
  driveLunar = 1,
  driveSolar = 2,
  driveKing = 3
};
enum class TelescopeAxes : std::int32_t { axisPrimary = 0, axisSecondary = 1, axisTertiary = 2 };

}  // namespace torvik::driver
