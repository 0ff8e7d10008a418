#include "platform/astro.hpp"

#include <erfa.h>

#include <cmath>

#include "platform/objects.hpp"

namespace torvik::platform {
void hadec_aa(double latitude, double hour_angle, double declination, double& altitude,
              double& azimuth) {
  eraHd2ae(hour_angle, declination, latitude, &azimuth, &altitude);
}

void range(double& value, double modulus) {
  value -= modulus * std::floor(value / modulus);
  // A tiny negative value can round up to the modulus itself.
  if (value >= modulus || value < 0) value = 0;
}

void LoadAstroSupport(const std::string&) {
  const CreationFaults faults = GetCreationFaults();
  if (faults.astro) throw *faults.astro;
}

}  // namespace torvik::platform
