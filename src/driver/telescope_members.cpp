// The one table of the Telescope's members: late-bound calls, the Alpaca
// routes and the command line all find a member here, by its interface
// name, with its parameter names and types.
#include "automation/registry.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {

// The way to the table from an object in hand. It hands back what Members() returns, so the answer
// is the same for each Telescope, whatever its mount or connection state, and asking for it
// reaches no controller.
const automation::TypeInfo& Telescope::GetTypeInfo() const {
  return Members();
}

// Needs no Telescope object, so the members can be looked up before one is made. Each entry ties
// an interface name to a C++ member, and the two may differ: "FirmwareVersion" is answered by
// FirmwareVersionText. Renaming a C++ method therefore touches only the pointer, while changing
// the quoted text changes what callers must ask for. Property takes a getter and a setter, Get and
// Fixed a single accessor. Parameter names are listed in the order of the method's arguments,
// which the method's name need not follow: SlewToAltAz takes Azimuth first, then Altitude.
const automation::TypeInfo& Telescope::Members() {
  using automation::Optional;
  using T = Telescope;
  // Built by the first call and kept until the process ends; the language makes other threads that
  // arrive meanwhile wait for the finished table. If building throws, nothing is kept and the next
  // call starts again. The chain stores pointers to members, not results, so no Telescope method
  // runs here. A member added to the class is not found by name until it has an entry in this
  // chain. Optional gives the value for an argument left out: CommandString called with just a
  // Command gets "GET" as its Verb.
  static const automation::TypeInfo info =
      automation::ClassInfo<T>("Telescope")
          // Connection and the controller link.
          .Property("Connected", &T::GetConnected, &T::SetConnected)
          .Method("CommandString", &T::CommandString, {"Command", Optional("Verb", "GET")})
          .Method("CommandBlind", &T::CommandBlind, {"Command"})
          .Method("CommandBool", &T::CommandBool, {"Command"})
          .Property("IPAddress", &T::GetIPAddress, &T::SetIPAddress)
          .Property("PollingInterval", &T::GetPollingInterval, &T::SetPollingInterval)
          // The controller's, as the last connect read it; for the pages.
          .Get("FirmwareVersion", &T::FirmwareVersionText)
          .Method("SetupDialog", &T::SetupDialog)
          // Identity and fixed answers.
          .Fixed("Name", &T::Name)
          .Fixed("Description", &T::Description)
          .Fixed("DriverVersion", &T::DriverVersion)
          .Fixed("DriverInfo", &T::DriverInfo)
          .Fixed("InterfaceVersion", &T::InterfaceVersion)
          .Fixed("AlignmentMode", &T::AlignmentMode)
          .Fixed("EquatorialSystem", &T::EquatorialSystem)
          .Property("DoesRefraction", &T::GetDoesRefraction, &T::SetDoesRefraction)
          .Property("ApertureArea", &T::GetApertureArea, &T::SetApertureArea)
          .Property("ApertureDiameter", &T::GetApertureDiameter, &T::SetApertureDiameter)
          .Property("FocalLength", &T::GetFocalLength, &T::SetFocalLength)
          .Property("SiteElevation", &T::GetSiteElevation, &T::SetSiteElevation)
          // Capabilities.
          .Fixed("CanFindHome", &T::CanFindHome)
          .Fixed("CanPark", &T::CanPark)
          .Fixed("CanPulseGuide", &T::CanPulseGuide)
          .Fixed("CanSetDeclinationRate", &T::CanSetDeclinationRate)
          .Fixed("CanSetGuideRates", &T::CanSetGuideRates)
          .Fixed("CanSetPark", &T::CanSetPark)
          .Fixed("CanSetPierSide", &T::CanSetPierSide)
          .Fixed("CanSetRightAscensionRate", &T::CanSetRightAscensionRate)
          .Fixed("CanSetTracking", &T::CanSetTracking)
          .Fixed("CanSlew", &T::CanSlew)
          .Fixed("CanSlewAltAz", &T::CanSlewAltAz)
          .Fixed("CanSlewAltAzAsync", &T::CanSlewAltAzAsync)
          .Fixed("CanSlewAsync", &T::CanSlewAsync)
          .Fixed("CanSync", &T::CanSync)
          .Fixed("CanSyncAltAz", &T::CanSyncAltAz)
          .Fixed("CanUnpark", &T::CanUnpark)
          // Site, clock and position.
          .Property("SiteLatitude", &T::GetSiteLatitude, &T::SetSiteLatitude)
          .Property("SiteLongitude", &T::GetSiteLongitude, &T::SetSiteLongitude)
          .Property("UTCDate", &T::GetUTCDate, &T::SetUTCDate)
          .Get("SiderealTime", &T::SiderealTime)
          .Method("PollPlace", &T::PollPlace)
          .Get("RightAscension", &T::RightAscension)
          .Get("Declination", &T::Declination)
          .Get("Altitude", &T::Altitude)
          .Get("Azimuth", &T::Azimuth)
          .Get("Slewing", &T::Slewing)
          .Method("OperationalState", &T::OperationalState)
          // Slewing, syncing and homing.
          .Method("SlewToCoordinates", &T::SlewToCoordinates, {"RightAscension", "Declination"})
          .Method("SlewToCoordinatesAsync", &T::SlewToCoordinatesAsync,
                  {"RightAscension", "Declination"})
          .Method("SlewToTarget", &T::SlewToTarget)
          .Method("SlewToTargetAsync", &T::SlewToTargetAsync)
          .Method("SyncToCoordinates", &T::SyncToCoordinates, {"RightAscension", "Declination"})
          .Method("SyncToTarget", &T::SyncToTarget)
          .Method("AbortSlew", &T::AbortSlew)
          .Method("FindHome", &T::FindHome)
          .Property("TargetRightAscension", &T::GetTargetRightAscension,
                    &T::SetTargetRightAscension)
          .Property("TargetDeclination", &T::GetTargetDeclination, &T::SetTargetDeclination)
          .Property("SlewSettleTime", &T::GetSlewSettleTime, &T::SetSlewSettleTime)
          .Property("SideOfPier", &T::GetSideOfPier, &T::SetSideOfPier)
          .Method("DestinationSideOfPier", &T::DestinationSideOfPier,
                  {"RightAscension", "Declination"})
          .Get("AtHome", &T::AtHome)
          .Get("AtPark", &T::AtPark)
          .Method("Park", &T::Park)
          .Method("SetPark", &T::SetPark)
          .Method("Unpark", &T::Unpark)
          .Method("SlewToAltAz", &T::SlewToAltAz, {"Azimuth", "Altitude"})
          .Method("SlewToAltAzAsync", &T::SlewToAltAzAsync, {"Azimuth", "Altitude"})
          .Method("SyncToAltAz", &T::SyncToAltAz, {"Azimuth", "Altitude"})
          // Guiding.
          .Property("GuideRateDeclination", &T::GetGuideRateDeclination,
                    &T::SetGuideRateDeclination)
          .Property("GuideRateRightAscension", &T::GetGuideRateRightAscension,
                    &T::SetGuideRateRightAscension)
          .Method("PulseGuide", &T::PulseGuide, {"Direction", "Duration"})
          .Get("IsPulseGuiding", &T::IsPulseGuiding)
          // Tracking and rates.
          .Property("Tracking", &T::GetTracking, &T::SetTracking)
          .Property("TrackingRate", &T::GetTrackingRate, &T::SetTrackingRate)
          .Get("TrackingRates", &T::TrackingRates)
          .Method("AxisRates", &T::AxisRates)
          .Method("CanMoveAxis", &T::CanMoveAxis, {"Axis"})
          .Property("DeclinationRate", &T::GetDeclinationRate, &T::SetDeclinationRate)
          .Property("RightAscensionRate", &T::GetRightAscensionRate, &T::SetRightAscensionRate)
          .Method("MoveAxis", &T::MoveAxis, {"Axis", "Rate"})
          .Build();
  // Returning a reference is sound because the table is static: it outlives this call, and every
  // caller shares the one const object.
  return info;
}

// Makes the driver creatable by its ProgID. This has to run before anything asks the registry for
// that name. It registers only a way to make the object; no Telescope is constructed here, so
// calling it at start-up neither opens a connection nor reads settings through the driver.
void RegisterTelescopeClass() {
  // Each run of the factory makes a new Telescope with the default constructor and hands it over
  // as a shared_ptr, so the object lives as long as its holders keep it. The lambda captures
  // nothing and can be run at any later time.
  automation::ClassRegistry::Instance().Register(std::string(kProgId),
                                                 [] { return std::make_shared<Telescope>(); });
}

}  // namespace torvik::driver
