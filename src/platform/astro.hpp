// The astronomy support: the two routines the driver takes from an
// astronomy library (hour angle and declination to the horizon, and the
// reduction into a range), and its loading, which creation of a driver
// object checks. Loading cannot fail on its own here, since ERFA is linked
// in; tests make it fail to see what creation does then.
#pragma once

#include <string>

namespace torvik::platform {

// Latitude, hour angle and declination in radians to altitude (up from the
// horizon) and azimuth (from north through east, in [0, 2 pi)), in radians.
void hadec_aa(double latitude, double hour_angle, double declination, double& altitude,
              double& azimuth);

// Reduces value into [0, modulus).
void range(double& value, double modulus);

// Loading the support by its path; throws the failure a test injected, if
// any (see objects.hpp).
void LoadAstroSupport(const std::string& path);

}  // namespace torvik::platform
