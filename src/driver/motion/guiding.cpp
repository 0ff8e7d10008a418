// Guide rates: the controller moves at one of eight guide speeds, chosen by
// an index; both guide-rate properties stand for that one index.
#include <array>
#include <string>

#include "automation/variant.hpp"
#include "driver/process_state.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {
namespace {

// Index to rate in degrees per second: 2, 12, 24, 48, 96, 192, 384 and 768
// times the sidereal 0.004178 degrees per second, each the double nearest
// to its decimal (the products in binary would miss the decimals).
constexpr std::array<double, 8> kGuideRates = {
    0.008356, 0.050136, 0.100272, 0.200544, 0.401088, 0.802176, 1.604352, 3.208704,
};

// A rate at or above threshold i selects index i + 1: 5, 18, 36, 72, 144,
// 288 and 576 times the sidereal rate, as decimals again.
constexpr std::array<double, 7> kThresholds = {
    0.02089, 0.075204, 0.150408, 0.300816, 0.601632, 1.203264, 2.406528,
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

void Telescope::PulseGuide(GuideDirections Direction, std::int32_t Duration) {
  std::string word;
  switch (Direction) {
    case GuideDirections::guideNorth:
      word = "north";
      break;
    case GuideDirections::guideSouth:
      word = "south";
      break;
    case GuideDirections::guideEast:
      word = "east";
      break;
    case GuideDirections::guideWest:
      word = "west";
      break;
  }
  SendCommand("move?" + word + "=1", "");
  m_PulseGuiding = true;
  Process().g_Util->WaitForMilliseconds(Duration);
  SendCommand("move?" + word + "=0", "");
  m_PulseGuiding = false;
}

std::string Telescope::IsPulseGuiding() const {
  // The text of a flag reads back as the flag: "True" or "False".
  return automation::Variant(m_PulseGuiding).ToString();
}

}  // namespace torvik::driver
