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
  diag::RaiseInvalidValue(Diag(), diag::member_text::TrackingRateLet,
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

bool Telescope::CanMoveAxis(TelescopeAxes Axis) const {
  // No axis moves, but a client asking about an axis that does not exist
  // has made a mistake it should hear of.
  const auto axis = static_cast<std::int32_t>(Axis);
  if (axis < 0 || axis > static_cast<std::int32_t>(TelescopeAxes::axisTertiary)) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::CanMoveAxisAxis, std::to_string(axis));
  }
  return Can(Member::MoveAxis);
}

}  // namespace torvik::driver
