// Names, versions, fixed answers, and the members this driver does not
// support, which all fail the same way and talk to nobody.
#include <array>
#include <string_view>

#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/telescope.hpp"
#include "torvik/version.hpp"

namespace torvik::driver {
namespace {

// The members this driver does not support, with the member text their
// not-implemented error starts with. Each member below names its row and
// returns its default when soft errors let it go on.
enum class Unsupported {
  ApertureAreaGet,
  ApertureAreaLet,
  ApertureDiameterGet,
  ApertureDiameterLet,
  CommandBool,
  DeclinationRateLet,
  DoesRefractionLet,
  FocalLengthGet,
  FocalLengthLet,
  RightAscensionRateLet,
  SideOfPierLet,
  SiteElevationGet,
  SiteElevationLet,
  TrackingLet,
  MoveAxis,
  Park,
  SetPark,
  SlewToAltAz,
  SlewToAltAzAsync,
  SyncToAltAz,
  Unpark,
};

constexpr std::array<std::string_view, 21> kUnsupportedTexts = {
    "Property (Get) ApertureArea",
    "Property (Let) ApertureArea",
    "Property (Get) ApertureDiameter",
    "Property (Let) ApertureDiameter",
    "Method CommandBool()",
    "Property (Let) DeclinationRate",
    "Property (Let) DoesRefraction",
    "Property (Get) FocalLength",
    "Property (Let) FocalLength",
    "Property (Let) RightAscensionRate",
    "Property (Let) SideOfPier",
    "Property (Get) SiteElevation",
    "Property (Let) SiteElevation",
    "Property (Let) Tracking",
    "Method MoveAxis",
    "Method Park",
    "Method SetPark",
    "Method SlewToAltAz",
    "Method SlewToAltAzAsync",
    "Method SyncToAltAz",
    "Method Unpark",
};
static_assert(kUnsupportedTexts.size() == static_cast<std::size_t>(Unsupported::Unpark) + 1);

template <class T = void>
T NotImplemented(diag::Diagnostics& diag, Unsupported member) {
  diag::RaiseNotImplemented(diag, kUnsupportedTexts[static_cast<std::size_t>(member)]);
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
  NotImplemented(Diag(), Unsupported::DoesRefractionLet);
}
double Telescope::GetApertureArea() {
  return NotImplemented<double>(Diag(), Unsupported::ApertureAreaGet);
}
void Telescope::SetApertureArea(double) {
  NotImplemented(Diag(), Unsupported::ApertureAreaLet);
}
double Telescope::GetApertureDiameter() {
  return NotImplemented<double>(Diag(), Unsupported::ApertureDiameterGet);
}
void Telescope::SetApertureDiameter(double) {
  NotImplemented(Diag(), Unsupported::ApertureDiameterLet);
}
double Telescope::GetFocalLength() {
  return NotImplemented<double>(Diag(), Unsupported::FocalLengthGet);
}
void Telescope::SetFocalLength(double) {
  NotImplemented(Diag(), Unsupported::FocalLengthLet);
}
double Telescope::GetSiteElevation() {
  return NotImplemented<double>(Diag(), Unsupported::SiteElevationGet);
}
void Telescope::SetSiteElevation(double) {
  NotImplemented(Diag(), Unsupported::SiteElevationLet);
}
void Telescope::SetDeclinationRate(double) {
  NotImplemented(Diag(), Unsupported::DeclinationRateLet);
}
void Telescope::SetRightAscensionRate(double) {
  NotImplemented(Diag(), Unsupported::RightAscensionRateLet);
}
void Telescope::SetSideOfPier(PierSides) {
  NotImplemented(Diag(), Unsupported::SideOfPierLet);
}
void Telescope::SetTracking(bool) {
  NotImplemented(Diag(), Unsupported::TrackingLet);
}
bool Telescope::CommandBool(const std::string&) {
  return NotImplemented<bool>(Diag(), Unsupported::CommandBool);
}
void Telescope::MoveAxis(TelescopeAxes, double) {
  NotImplemented(Diag(), Unsupported::MoveAxis);
}
void Telescope::Park() {
  NotImplemented(Diag(), Unsupported::Park);
}
void Telescope::SetPark() {
  NotImplemented(Diag(), Unsupported::SetPark);
}
void Telescope::Unpark() {
  if (!AtPark()) NotImplemented(Diag(), Unsupported::Unpark);
}
void Telescope::SlewToAltAz(double, double) {
  NotImplemented(Diag(), Unsupported::SlewToAltAz);
}
void Telescope::SlewToAltAzAsync(double, double) {
  NotImplemented(Diag(), Unsupported::SlewToAltAzAsync);
}
void Telescope::SyncToAltAz(double, double) {
  NotImplemented(Diag(), Unsupported::SyncToAltAz);
}

}  // namespace torvik::driver
