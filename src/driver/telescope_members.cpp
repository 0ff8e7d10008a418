// The one table of the Telescope's members: late-bound calls, the Alpaca
// routes and the command line all find a member here, by its interface
// name, with its parameter names and types.
#include "automation/registry.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {

const automation::TypeInfo& Telescope::GetTypeInfo() const {
  using automation::Optional;
  static const automation::TypeInfo info =
      automation::ClassInfo<Telescope>("Telescope")
          .Property("Connected", &Telescope::GetConnected, &Telescope::SetConnected)
          .Method("CommandString", &Telescope::CommandString, {"Command", Optional("Verb", "GET")})
          .Method("CommandBlind", &Telescope::CommandBlind, {"Command"})
          .Property("IPAddress", &Telescope::GetIPAddress, &Telescope::SetIPAddress)
          .Property("PollingInterval", &Telescope::GetPollingInterval,
                    &Telescope::SetPollingInterval)
          .Method("AbortSlew", &Telescope::AbortSlew)
          .Property("GuideRateDeclination", &Telescope::GetGuideRateDeclination,
                    &Telescope::SetGuideRateDeclination)
          .Property("GuideRateRightAscension", &Telescope::GetGuideRateRightAscension,
                    &Telescope::SetGuideRateRightAscension)
          .Property("SiteLatitude", &Telescope::GetSiteLatitude, &Telescope::SetSiteLatitude)
          .Property("SiteLongitude", &Telescope::GetSiteLongitude, &Telescope::SetSiteLongitude)
          .Property("UTCDate", &Telescope::GetUTCDate, &Telescope::SetUTCDate)
          .Get("SiderealTime", &Telescope::SiderealTime)
          .Method("PollPlace", &Telescope::PollPlace)
          .Get("RightAscension", &Telescope::RightAscension)
          .Get("Declination", &Telescope::Declination)
          .Get("Altitude", &Telescope::Altitude)
          .Get("Azimuth", &Telescope::Azimuth)
          .Get("Slewing", &Telescope::Slewing)
          .Build();
  return info;
}

void RegisterTelescopeClass() {
  automation::ClassRegistry::Instance().Register(std::string(kProgId),
                                                 [] { return std::make_shared<Telescope>(); });
}

}  // namespace torvik::driver
