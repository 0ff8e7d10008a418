// The driver: a Telescope object drives one mount for every client that
// reaches it, directly or by name through the automation layer under the
// ProgID "Torvik.Telescope". Clients share it: the Alpaca device and the
// INDI driver each hold one object for all of their clients, so nothing
// here may assume that the call before came from the same client.
//
// Every member runs on the process's apartment, each call in a fiber of its
// own. A member that needs the mount sends controller commands through the
// link's line; while it waits there (or for a slew, a pulse, a homing run)
// other calls go on, each from its own stack. The state below is plain
// data, not locked: only one call runs at a time, and what a call must
// keep across its waits (its coordinates, whether its stop has gone out)
// it keeps on its own stack, not here. The members live in the files of the part they belong
// to: connection, settings and identity here, the site, clock and status
// polls in mount/, slewing, guiding and tracking in motion/.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/collection.hpp"
#include "automation/dispatch.hpp"
#include "automation/variant.hpp"
#include "diag/trace.hpp"
#include "driver/capabilities.hpp"
#include "driver/enums.hpp"
#include "link/request.hpp"
#include "platform/apartment.hpp"

namespace torvik::driver {

inline constexpr std::string_view kProgId = "Torvik.Telescope";
inline constexpr std::string_view kDescription = "Torvik Mount";
inline constexpr std::string_view kDefaultIPAddress = "169.254.1.1";
inline constexpr std::string_view kMinimumFirmware = "1.2B26";
inline constexpr std::uint16_t kDefaultPort = 80;

class MountContext;
struct ContextState;

class Telescope : public automation::Object {
 public:
  // Runs the creation steps. Throws only for the failure that creation
  // raises (the astronomy support with soft errors off); other failures
  // show their box and leave the object partly built, as a client gets it.
  // In the default context: the objects made in-process by ProgID.
  Telescope();
  // In a mount's own context, with its settings section, switches and link.
  explicit Telescope(std::shared_ptr<MountContext> context);
  Telescope(const Telescope&) = delete;
  Telescope& operator=(const Telescope&) = delete;
  ~Telescope() override;

  const automation::TypeInfo& GetTypeInfo() const override;
  std::vector<automation::StandingAnswer> StandingAnswers() const override;
  // The same table without an object, for front ends that only describe
  // the members or forward them elsewhere (the command line on a server).
  static const automation::TypeInfo& Members();

  // Connection.
  bool GetConnected() const;
  void SetConnected(bool value);
  void CheckConnected();
  const std::string& GetFirmwareVersion() const { return m_FirmwareVersion; }
  std::string FirmwareVersionText() const { return m_FirmwareVersion; }
  void SetFirmwareVersion(std::string version) { m_FirmwareVersion = std::move(version); }

  // The request cycle.
  std::string CommandString(const std::string& Command, const std::string& Verb = "GET");
  void CommandBlind(const std::string& Command);
  std::string SendCommand(const std::string& command, const std::string& key);
  // A command that moves the mount, or changes how it moves: one whose
  // request failed raises the not-connected error, one the controller did
  // not carry out (an HTTP error, a page not its own, "ERROR=", a
  // cancelled request) ErrControllerRefused, each naming the command and
  // why. Nothing else would tell: the status does not show a stop that
  // did not happen until the mount arrives somewhere. Returns how its
  // request went (with soft errors on, also when it failed).
  link::RequestResult SendMotionCommand(const std::string& command);
  // Whether the controller says it is in INIT now, for a refusal to explain.
  bool ControllerWaitsInInit();
  // Sends a stop whatever the connection flag says, its outcome ignored.
  void SendStopRegardless(const std::string& command);
  // Whether a command is a stop ("stop", or a "move?" that only ends
  // motion): stops go ahead of every other request waiting for the link.
  static bool IsStop(std::string_view command);

  // Settings.
  void LoadSettings();
  void SaveSettings();
  static bool IsValidIP(const std::string& text);
  // The four numbers IsValidIP reads, when it accepts the text.
  static std::optional<std::array<std::uint8_t, 4>> ReadIP(const std::string& text);
  std::string GetIPAddress() const { return m_IPAddress; }
  void SetIPAddress(const std::string& text);
  std::int16_t GetPollingInterval() const { return m_PollingInterval; }
  void SetPollingInterval(std::int16_t value) { m_PollingInterval = value; }
  std::uint16_t GetPort() const { return m_Port; }
  // For this object only, until the next LoadSettings; the profile keeps its own.
  void SetPort(std::uint16_t value) { m_Port = value; }
  // The process's switches that the settings and the setup dialog decide;
  // they belong to the process, so every object sees the latest value.
  std::int16_t GetResetMount() const;
  void SetResetMount(std::int16_t value);
  std::int16_t GetSoftErrors() const;
  void SetSoftErrors(std::int16_t value);
  bool TraceOn() const;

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
  // The local sidereal time at a UTC date, for this site.
  double SiderealTimeAt(automation::Date utc) const;
  void PollPlace();
  // A confirmed change of the site stored in the hand controller, which
  // takes one only in its "INIT" state: a controller in another state is
  // reset first. `setplace` is the whole "setplace?..." command. Returns the
  // state the change was decided on; the site was sent when it is "INIT".
  std::string ChangeSite(const std::string& setplace);
  void PollTime();

  // The status poll and position.
  void PollMount();
  double RightAscension();
  double Declination();
  double Altitude();
  double Azimuth();
  bool Slewing();
  std::string MountState();
  // The operational properties (the position, Slewing, SideOfPier, the
  // clock, the flags) as of one status poll and the clock read with it,
  // keyed by their member names: what each would answer now, for a front
  // end that hands them out together. One that cannot be read is left
  // out; not connected raises, as the properties do.
  std::shared_ptr<automation::Collection> OperationalState();

  // Slewing, syncing and homing.
  void SlewToCoordinatesAsync(double RightAscension, double Declination);
  void SlewToCoordinates(double RightAscension, double Declination);
  void SlewToTargetAsync();
  void SlewToTarget();
  void SyncToCoordinates(double RightAscension, double Declination);
  void SyncToTarget();
  void FindHome();
  double GetTargetRightAscension();
  void SetTargetRightAscension(double value);
  double GetTargetDeclination();
  void SetTargetDeclination(double value);
  std::int16_t GetSlewSettleTime() const { return m_SlewSettleTime; }
  void SetSlewSettleTime(std::int16_t value);
  PierSides GetSideOfPier();
  // The side of pier at a local sidereal time, for the stored position.
  PierSides SideOfPierAt(double sidereal_time) const;
  void SetSideOfPier(PierSides value);
  PierSides DestinationSideOfPier(double RightAscension, double Declination);
  bool AtHome() const { return m_AtHome; }
  bool AtPark() const { return false; }

  // Guiding.
  void PulseGuide(GuideDirections Direction, std::int32_t Duration);
  std::string IsPulseGuiding() const;

  // Tracking and rates.
  bool GetTracking();
  void SetTracking(bool value);
  DriveRates GetTrackingRate();
  void SetTrackingRate(DriveRates value);
  std::shared_ptr<automation::Collection> TrackingRates();
  automation::ObjectPtr AxisRates();
  bool CanMoveAxis(TelescopeAxes Axis) const;
  double GetDeclinationRate() const { return 0.0; }
  void SetDeclinationRate(double value);
  double GetRightAscensionRate() const { return 0.0; }
  void SetRightAscensionRate(double value);
  void MoveAxis(TelescopeAxes Axis, double Rate);

  // Capabilities, all constant: each reads its row of the table of what
  // the mount can do.
  bool CanFindHome() const { return Can(Member::FindHome); }
  bool CanPark() const { return Can(Member::Park); }
  bool CanPulseGuide() const { return Can(Member::PulseGuide); }
  bool CanSetDeclinationRate() const { return Can(Member::DeclinationRateLet); }
  bool CanSetGuideRates() const { return Can(Member::GuideRatesLet); }
  bool CanSetPark() const { return Can(Member::SetPark); }
  bool CanSetPierSide() const { return Can(Member::SideOfPierLet); }
  bool CanSetRightAscensionRate() const { return Can(Member::RightAscensionRateLet); }
  bool CanSetTracking() const { return Can(Member::TrackingLet); }
  bool CanSlew() const { return Can(Member::SlewToCoordinates); }
  bool CanSlewAltAz() const { return Can(Member::SlewToAltAz); }
  bool CanSlewAltAzAsync() const { return Can(Member::SlewToAltAzAsync); }
  bool CanSlewAsync() const { return Can(Member::SlewToCoordinatesAsync); }
  bool CanSync() const { return Can(Member::SyncToCoordinates); }
  bool CanSyncAltAz() const { return Can(Member::SyncToAltAz); }
  bool CanUnpark() const { return Can(Member::Unpark); }

  // Identity, fixed answers and the members this driver does not support.
  std::string Name() const { return "Torvik"; }
  std::string Description() const { return std::string(kDescription); }
  std::string DriverVersion() const;
  std::string DriverInfo() const;
  std::string InterfaceVersion() const { return "2"; }
  AlignmentModes AlignmentMode() const { return AlignmentModes::algGermanPolar; }
  std::string EquatorialSystem() const;
  bool GetDoesRefraction() const { return false; }
  void SetDoesRefraction(bool value);
  double GetApertureArea();
  void SetApertureArea(double value);
  double GetApertureDiameter();
  void SetApertureDiameter(double value);
  double GetFocalLength();
  void SetFocalLength(double value);
  double GetSiteElevation();
  void SetSiteElevation(double value);
  bool CommandBool(const std::string& Command);
  void Park();
  void SetPark();
  void Unpark();
  void SlewToAltAz(double Azimuth, double Altitude);
  void SlewToAltAzAsync(double Azimuth, double Altitude);
  void SyncToAltAz(double Azimuth, double Altitude);

  // The program is shutting down: every guide pulse ends now (its call
  // returns with the shutting-down error), a slew or homing run this object
  // started and has not seen end is stopped, the waits of a synchronous
  // slew and of FindHome give up with the same error, and motion asked for
  // later is refused with it. Returns the stop commands it sent; a stop
  // that could not be sent is raised after every other one has gone.
  std::vector<std::string> Shutdown();
  bool ShuttingDown() const { return m_ShuttingDown; }

  // The setup dialog, drawn by the process's form host (a browser page);
  // returns once it has been closed or "&Okay"ed.
  void SetupDialog();

  // The mount context it belongs to.
  MountContext& Context() const { return *m_Context; }

 private:
  diag::Diagnostics& Diag() const;
  link::Link& Link() const;
  ContextState& State() const;
  class MotionCommand;
  struct SharedPoll;
  void Create();
  void Connect();
  // The request of a command, with its outcome kept in m_LastRequest for
  // Connect; a request taken out of the line raises its call's error.
  link::RequestResult Transact(const std::string& command, const std::string& verb,
                               link::RequestOptions options);
  link::RequestResult SendMotionCommand(const std::string& command, const MotionCommand* call);
  // "stop", as a motion command sends it before its own; an abort of a
  // client (AbortSlew) also cancels the motion other calls have waiting.
  void SendStop();
  bool CancelledByAbort(const MotionCommand& call) const;
  struct GuidePulse {
    std::string word;  // the direction word of "move?" + word + "=1"
    bool ended = false;
    bool settled = false;  // ended, and its stop (if it sent one) answered
    bool cut_by_shutdown = false;
    std::exception_ptr error;    // the stop sent from its timer failed
    platform::Waitlist waiters;  // its call, until it has settled
  };
  void StartPulse(const std::shared_ptr<GuidePulse>& pulse);
  // A pulse whose start failed: no longer counted, no stop of its own.
  void ForgetPulse(GuidePulse& pulse);
  // Returns when its stop was sent, if this pulse sent one.
  std::optional<std::int64_t> EndPulse(GuidePulse& pulse);
  // Ends every running pulse at once (an abort, the shutdown, a
  // disconnect); returns the direction words whose stop it sent.
  std::vector<std::string> EndPulses(bool by_shutdown);
  // The pulse's end at its timer, in a fiber of its own.
  void EndPulseOnTime(const std::shared_ptr<GuidePulse>& pulse, std::int64_t aimed_us);
  // Raises the shutting-down error for a wait that must give up; true then.
  bool GiveUpForShutdown(std::string_view member_text);
  void Disconnect();

  // The poll cache shared by the clock and status polls: true when the
  // stored values stand (and the cache hit is traced); otherwise the poll
  // is marked busy and must go to the controller, then call EndPoll.
  // A poll of another call already under way is shared: this one waits for
  // it and takes its outcome (true then too). `poll` is the poll of this
  // kind under way.
  bool PollCached(double last_poll, bool valid, std::string_view source,
                  std::shared_ptr<SharedPoll>& poll);
  // Until when a poll taken at last_poll answers from the cache, on the
  // clock's millisecond scale; none when it does not (no poll, not valid,
  // an interval of 0 or one too large to count).
  std::optional<double> CacheStandsUntil(double last_poll, bool valid) const;
  void EndPoll(double& last_poll, std::shared_ptr<SharedPoll>& poll);
  // A poll that raised: those sharing it raise the same, and the next read
  // goes to the controller.
  void FailPoll(std::shared_ptr<SharedPoll>& poll);
  // The polls' requests and what they store, inside the cache rule.
  void ReadStatus();
  void ReadTime();
  // A command that changed what the status reports ends the status cache's
  // lifetime: a timestamp of 0 counts as no poll.
  void EndStatusCache() { m_LastStatusPoll = 0; }
  // Slewing as of the status read last.
  bool SlewingFromStatus();
  double NowMs() const;
  // The coordinates of a goto or a sync, from the call's own values; the
  // targets' reads check the connection, as reading them would.
  std::string CoordinateText(double right_ascension, double declination);
  std::string ControllerHost() const;
  void StopIfSlewing(MotionCommand& call);
  void StoreTargetRightAscension(double value, MotionCommand& call);
  void StoreTargetDeclination(double value, MotionCommand& call);
  void SlewAsync(double right_ascension, double declination, MotionCommand& call);

  // Held by every object of the context, so it outlives them all.
  std::shared_ptr<MountContext> m_Context;
  bool m_Connected = false;
  // Counts connects and disconnects: a request's outcome sets the
  // connection flag only when none came while it waited.
  std::uint64_t m_ConnectionEpoch = 0;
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
  // The call whose poll set m_PollBusy; kPollLeftBusy when a poll that
  // raised left it set, which sends every next poll to the controller.
  static constexpr std::uint64_t kPollLeftBusy = ~std::uint64_t{0};
  std::uint64_t m_PollBusyCall = 0;
  std::shared_ptr<SharedPoll> m_StatusPoll;
  std::shared_ptr<SharedPoll> m_TimePoll;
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
  // The side the last goto chose, kept until the next goto; none after
  // homing or before the first goto since connecting.
  std::optional<PierSides> m_GotoSide;
  bool m_PulseGuiding = false;
  std::shared_ptr<automation::Collection> m_TrackingRates;

  // Slewing reads true from a slew or homing command until a status the
  // controller reported after it has been read: motion commands and
  // status requests are numbered in the order they were sent.
  // How the latest request of CommandString ended, for Connect to tell
  // why "start" failed.
  link::RequestResult m_LastRequest;
  std::uint64_t m_MotionSerial = 0;

  // Stops sent so far: FindHome tells a homing run cut short by it.
  std::uint64_t m_AbortSerial = 0;
  // Clients' aborts so far: a motion command that began before one does
  // not go out after it.
  std::uint64_t m_ClientAborts = 0;
  // Guide pulses running now, and how many per direction word; several
  // clients' pulses may overlap.
  std::vector<std::shared_ptr<GuidePulse>> m_Pulses;
  std::map<std::string, int> m_PulsesByDirection;
  // How long after its timer the stop of each of the latest pulses went
  // out, in microseconds: the wake-up and the request's own work.
  std::deque<std::int64_t> m_StopLatenessUs;
  // A slew or homing run this object commanded that it has not yet seen
  // end (a status after it without the goto flag, or an abort): the one a
  // shutdown must stop.
  bool m_MotionUnfinished = false;
  bool m_ShuttingDown = false;
  std::uint64_t m_StatusSerial = 0;
};

// Makes "Torvik.Telescope" creatable through the class registry.
void RegisterTelescopeClass();

}  // namespace torvik::driver
