// Tracking: always on, at the sidereal rate; no other rates, no rate
// offsets and no free axis motion.
#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {

bool Telescope::GetTracking() {
  CheckConnected();
  return true;
}

DriveRates Telescope::GetTrackingRate() {
  CheckConnected();
  return DriveRates::driveSidereal;
}

void Telescope::SetTrackingRate(DriveRates value) {
  if (value == DriveRates::driveSidereal) return;
  diag::RaiseInvalidValue(diag::member_text::TrackingRateLet,
                          std::to_string(static_cast<std::int32_t>(value)));
}

std::shared_ptr<automation::Collection> Telescope::TrackingRates() {
  // The same object on every read; a creation that stopped early left none.
  if (!m_TrackingRates) m_TrackingRates = std::make_shared<automation::Collection>();
  return m_TrackingRates;
}

automation::ObjectPtr Telescope::AxisRates() {
  return nullptr;
}

bool Telescope::CanMoveAxis(TelescopeAxes) const {
  return false;
}

}  // namespace torvik::driver
