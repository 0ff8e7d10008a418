// The driver: one Telescope object per client, reached directly or by name
// through the automation layer under the ProgID "Torvik.Telescope".
//
// Every member runs on the process's apartment. A member that needs the
// mount sends controller commands through the request cycle, which pumps
// the apartment while it waits; other calls, the watchdog and the transfer
// events can therefore run nested inside any request, and the state below
// is plain data, not locked. The members are defined next to the part of
// the driver they belong to: the request cycle in link/, errors and the
// trace in diag/, settings and connection here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "automation/collection.hpp"
#include "automation/dispatch.hpp"
#include "automation/variant.hpp"

namespace torvik::driver {

inline constexpr std::string_view kProgId = "Torvik.Telescope";
inline constexpr std::string_view kDescription = "Vixen Torvik";
inline constexpr std::string_view kDefaultIPAddress = "169.254.1.1";
inline constexpr std::string_view kMinimumFirmware = "1.2B26";
inline constexpr std::uint16_t kDefaultPort = 80;

class Telescope : public automation::Object {
 public:
  // Runs the creation steps. Throws only for the failure that creation
  // raises (the astronomy support with soft errors off); other failures
  // show their box and leave the object partly built, as a client gets it.
  Telescope();
  Telescope(const Telescope&) = delete;
  Telescope& operator=(const Telescope&) = delete;
  ~Telescope() override;

  const automation::TypeInfo& GetTypeInfo() const override;

  // Connection.
  bool GetConnected() const;
  void SetConnected(bool value);
  void CheckConnected();
  const std::string& GetFirmwareVersion() const { return m_FirmwareVersion; }
  void SetFirmwareVersion(std::string version) { m_FirmwareVersion = std::move(version); }

  // The request cycle.
  std::string CommandString(const std::string& Command, const std::string& Verb = "GET");
  void CommandBlind(const std::string& Command);
  std::string SendCommand(const std::string& command, const std::string& key);

  // Settings.
  void LoadSettings();
  void SaveSettings();
  static bool IsValidIP(const std::string& text);
  std::string GetIPAddress() const { return m_IPAddress; }
  void SetIPAddress(const std::string& text);
  std::int16_t GetPollingInterval() const { return m_PollingInterval; }
  void SetPollingInterval(std::int16_t value) { m_PollingInterval = value; }
  std::uint16_t GetPort() const { return m_Port; }

  // Motion and guiding, as far as connecting needs them.
  void AbortSlew();
  double GetGuideSpeed() const;
  void SetGuideSpeed(double rate);
  std::int16_t GetGuideRateIndex() const { return m_GuideRateIndex; }
  void SetGuideRateIndex(std::int16_t index) { m_GuideRateIndex = index; }
  double GetGuideRateDeclination() const { return GetGuideSpeed(); }
  void SetGuideRateDeclination(double rate);
  double GetGuideRateRightAscension() const { return GetGuideSpeed(); }
  void SetGuideRateRightAscension(double rate);

  // Site and clock.
  double GetSiteLatitude();
  void SetSiteLatitude(double value);
  double GetSiteLongitude();
  void SetSiteLongitude(double value);
  double SiteTimezone();
  automation::Date GetUTCDate();
  void SetUTCDate(automation::Date value);
  double SiderealTime();
  void PollPlace();
  void PollTime();

  // The status poll and position.
  void PollMount();
  double RightAscension();
  double Declination();
  double Altitude();
  double Azimuth();
  bool Slewing();
  std::string MountState();

  std::shared_ptr<automation::Collection> TrackingRatesCollection() const {
    return m_TrackingRates;
  }

 private:
  void Create();
  void Connect();
  void Disconnect();

  // The poll cache shared by the clock and status polls: true when the
  // stored values stand (and the cache hit is traced); otherwise the poll
  // is marked busy and must go to the controller, then call EndPoll.
  bool PollCached(double last_poll, bool valid, std::string_view source);
  void EndPoll(double& last_poll);
  double NowMs() const;

  bool m_Connected = false;
  std::string m_FirmwareVersion;
  std::string m_IPAddress;
  std::uint16_t m_Port = kDefaultPort;
  std::int16_t m_PollingInterval = 0;
  std::int16_t m_SlewSettleTime = 0;
  std::int16_t m_GuideRateIndex = 0;
  double m_RightAscension = 0;
  double m_Declination = 0;
  double m_Altitude = 0;
  double m_Azimuth = 0;
  bool m_Goto = false;
  std::string m_MountState;
  double m_LastStatusPoll = 0;
  bool m_StatusValid = false;
  bool m_PollBusy = false;
  double m_SiteLatitude = 0;
  double m_SiteLongitude = 0;
  double m_TimeZone = 0;
  double m_UTCDate = 0;
  bool m_PlaceValid = false;
  double m_LastTimePoll = 0;
  bool m_TimeValid = false;
  double m_TargetRightAscension = 0;
  double m_TargetDeclination = 0;
  bool m_TargetRightAscensionSet = false;
  bool m_TargetDeclinationSet = false;
  bool m_AtHome = false;
  bool m_PulseGuiding = false;
  std::shared_ptr<automation::Collection> m_TrackingRates;
};

// Makes "Torvik.Telescope" creatable through the class registry.
void RegisterTelescopeClass();

}  // namespace torvik::driver
