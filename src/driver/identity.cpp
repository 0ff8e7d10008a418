// Names, versions, fixed answers, and the members this driver does not
// support, which all fail the same way and talk to nobody.
#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/telescope.hpp"
#include "torvik/version.hpp"

namespace torvik::driver {
namespace {

// Raises the not-implemented error; returns only with soft errors on, and
// the member then gives its default.
void NotImplemented(std::string_view prefix) {
  diag::RaiseError(diag::ErrNotImplemented, diag::ErrorSource,
                   std::string(prefix) + std::string(diag::MsgNotImplemented));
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
  NotImplemented("Property (Let) DoesRefraction");
}

double Telescope::GetApertureArea() {
  NotImplemented("Property (Get) ApertureArea");
  return 0;
}
void Telescope::SetApertureArea(double) {
  NotImplemented("Property (Let) ApertureArea");
}

double Telescope::GetApertureDiameter() {
  NotImplemented("Property (Get) ApertureDiameter");
  return 0;
}
void Telescope::SetApertureDiameter(double) {
  NotImplemented("Property (Let) ApertureDiameter");
}

double Telescope::GetFocalLength() {
  NotImplemented("Property (Get) FocalLength");
  return 0;
}
void Telescope::SetFocalLength(double) {
  NotImplemented("Property (Let) FocalLength");
}

double Telescope::GetSiteElevation() {
  NotImplemented("Property (Get) SiteElevation");
  return 0;
}
void Telescope::SetSiteElevation(double) {
  NotImplemented("Property (Let) SiteElevation");
}

void Telescope::SetDeclinationRate(double) {
  NotImplemented("Property (Let) DeclinationRate");
}
void Telescope::SetRightAscensionRate(double) {
  NotImplemented("Property (Let) RightAscensionRate");
}
void Telescope::SetSideOfPier(PierSides) {
  NotImplemented("Property (Let) SideOfPier");
}
void Telescope::SetTracking(bool) {
  NotImplemented("Property (Let) Tracking");
}

bool Telescope::CommandBool(const std::string&) {
  NotImplemented("Method CommandBool()");
  return false;
}

void Telescope::MoveAxis(TelescopeAxes, double) {
  NotImplemented("Method MoveAxis");
}
void Telescope::Park() {
  NotImplemented("Method Park");
}
void Telescope::SetPark() {
  NotImplemented("Method SetPark");
}

void Telescope::Unpark() {
  if (!AtPark()) NotImplemented("Method Unpark");
}

void Telescope::SlewToAltAz(double, double) {
  NotImplemented("Method SlewToAltAz");
}
void Telescope::SlewToAltAzAsync(double, double) {
  NotImplemented("Method SlewToAltAzAsync");
}
void Telescope::SyncToAltAz(double, double) {
  NotImplemented("Method SyncToAltAz");
}

}  // namespace torvik::driver
