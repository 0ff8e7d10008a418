// Names, versions, fixed answers, and the members this driver does not
// support, which all fail the same way and talk to nobody.
#include <string_view>

#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/telescope.hpp"
#include "torvik/version.hpp"

namespace torvik::driver {
namespace {

// A member this driver does not carry out raises from its row of the table
// of what the mount can do, and returns its default when soft errors let it
// go on. Only a row that says so can raise it.
template <Member member, class T = void>
T NotImplemented(diag::Diagnostics& diag) {
  static_assert(!Can(member), "an implemented member does not raise not-implemented");
  diag::RaiseNotImplemented(diag, AbilityOf(member).not_implemented_text);
  return T();
}

}  // namespace

std::string Telescope::DriverVersion() const {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor);
}

std::string Telescope::DriverInfo() const {
  std::string info = std::string(kFileDescription) + " " + std::string(kVersionText);
  for (std::string_view line : {kCompanyName, kLegalCopyright, kComments}) {
    if (!line.empty()) info += "\r\n" + std::string(line);
  }
  return info;
}

std::string Telescope::EquatorialSystem() const {
  return std::to_string(static_cast<std::int32_t>(EquatorialSystems::equLocalTopocentric));
}

void Telescope::SetDoesRefraction(bool) {
  NotImplemented<Member::DoesRefractionLet>(Diag());
}
double Telescope::GetApertureArea() {
  return NotImplemented<Member::ApertureAreaGet, double>(Diag());
}
void Telescope::SetApertureArea(double) {
  NotImplemented<Member::ApertureAreaLet>(Diag());
}
double Telescope::GetApertureDiameter() {
  return NotImplemented<Member::ApertureDiameterGet, double>(Diag());
}
void Telescope::SetApertureDiameter(double) {
  NotImplemented<Member::ApertureDiameterLet>(Diag());
}
double Telescope::GetFocalLength() {
  return NotImplemented<Member::FocalLengthGet, double>(Diag());
}
void Telescope::SetFocalLength(double) {
  NotImplemented<Member::FocalLengthLet>(Diag());
}
double Telescope::GetSiteElevation() {
  return NotImplemented<Member::SiteElevationGet, double>(Diag());
}
void Telescope::SetSiteElevation(double) {
  NotImplemented<Member::SiteElevationLet>(Diag());
}
void Telescope::SetDeclinationRate(double) {
  NotImplemented<Member::DeclinationRateLet>(Diag());
}
void Telescope::SetRightAscensionRate(double) {
  NotImplemented<Member::RightAscensionRateLet>(Diag());
}
void Telescope::SetSideOfPier(PierSides) {
  NotImplemented<Member::SideOfPierLet>(Diag());
}
void Telescope::SetTracking(bool) {
  NotImplemented<Member::TrackingLet>(Diag());
}
bool Telescope::CommandBool(const std::string&) {
  return NotImplemented<Member::CommandBool, bool>(Diag());
}
void Telescope::MoveAxis(TelescopeAxes, double) {
  NotImplemented<Member::MoveAxis>(Diag());
}
void Telescope::Park() {
  NotImplemented<Member::Park>(Diag());
}
void Telescope::SetPark() {
  NotImplemented<Member::SetPark>(Diag());
}
void Telescope::Unpark() {
  if (!AtPark()) NotImplemented<Member::Unpark>(Diag());
}
void Telescope::SlewToAltAz(double, double) {
  NotImplemented<Member::SlewToAltAz>(Diag());
}
void Telescope::SlewToAltAzAsync(double, double) {
  NotImplemented<Member::SlewToAltAzAsync>(Diag());
}
void Telescope::SyncToAltAz(double, double) {
  NotImplemented<Member::SyncToAltAz>(Diag());
}

}  // namespace torvik::driver
