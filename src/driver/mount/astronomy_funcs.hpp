// The angle conversions of the position arithmetic. Pi is the 15-digit
// value and the multiplication comes before the division, so that derived
// positions agree to the last bit with what clients have always seen.
#pragma once

namespace torvik::mount {

inline constexpr double kPi = 3.14159265358979;

constexpr double DegreesToRadians(double x) {
  return x * kPi / 180;
}
constexpr double RadiansToDegrees(double x) {
  return x * 180 / kPi;
}
constexpr double HoursToDegrees(double x) {
  return x * 15;
}
constexpr double HoursToRadians(double x) {
  return DegreesToRadians(HoursToDegrees(x));
}

}  // namespace torvik::mount
