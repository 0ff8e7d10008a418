// Guide rates: the controller moves at one of eight guide speeds, chosen by
// an index; both guide-rate properties stand for that one index.
#include <array>
#include <string>

#include "driver/telescope.hpp"

namespace torvik::driver {
namespace {

constexpr double kSidereal = 0.004178;  // degrees per second

// Index to rate, in degrees per second.
constexpr std::array<double, 8> kGuideRates = {
    2 * kSidereal,  12 * kSidereal,  24 * kSidereal,  48 * kSidereal,
    96 * kSidereal, 192 * kSidereal, 384 * kSidereal, 768 * kSidereal,
};

// A rate at or above threshold i selects index i + 1.
constexpr std::array<double, 7> kThresholds = {
    5 * kSidereal,   18 * kSidereal,  36 * kSidereal,  72 * kSidereal,
    144 * kSidereal, 288 * kSidereal, 576 * kSidereal,
};

}  // namespace

double Telescope::GetGuideSpeed() const {
  if (m_GuideRateIndex < 0 || m_GuideRateIndex > 7) return 0.0;
  return kGuideRates[static_cast<std::size_t>(m_GuideRateIndex)];
}

void Telescope::SetGuideSpeed(double rate) {
  // Tested in ascending order; a rate that is not a number compares false
  // everywhere and takes index 0.
  std::int16_t index = 0;
  for (std::size_t i = 0; i < kThresholds.size(); ++i) {
    if (rate >= kThresholds[i]) index = static_cast<std::int16_t>(i + 1);
  }
  m_GuideRateIndex = index;
}

void Telescope::SetGuideRateDeclination(double rate) {
  SetGuideSpeed(rate);
  SendCommand("setspeed?speed=" + std::to_string(GetGuideRateIndex()), "");
}

void Telescope::SetGuideRateRightAscension(double rate) {
  SetGuideSpeed(rate);
  SendCommand("setspeed?speed=" + std::to_string(GetGuideRateIndex()), "");
}

}  // namespace torvik::driver
