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
#include <functional>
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
// A stop that did not get through is sent again after these, doubling.
inline constexpr std::int64_t kFirstStopRepeatMs = 50;
inline constexpr std::int64_t kLongestStopRepeatMs = 1'000;
// The reconnection's back-off while the controller is gone.
inline constexpr std::int64_t kFirstReconnectDelayMs = 100;
inline constexpr std::int64_t kLongestReconnectDelayMs = 1'000;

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
  // While clients hold the connection and the controller is gone (its
  // requests fail, or it restarted): since when, on the apartment clock's
  // millisecond scale, and why, in words. The driver reconnects by itself
  // meanwhile; every call that needs the controller is refused at once
  // with the not-connected error, which says so.
  struct LinkOutage {
    double since_ms = 0;
    std::string why;
    std::uint64_t serial = 0;  // tells one outage from the next
  };
  const std::optional<LinkOutage>& Outage() const { return m_Outage; }
  // The outage in words, for a client's error or a panel: the controller,
  // how long it has been gone and why. Empty when there is none.
  std::string OutageText() const;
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
  // Sends a stop whatever the connection flag says, repeated as a stop is
  // (StopAttempts); its failure is told to the operator, not raised.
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

  // The hand pad: N/S/E/W held down at one of the controller's eight
  // speeds, for the control panel and INDI's motion properties. Not in
  // the automation interface (MoveAxis stays unsupported there); a front
  // end calls these on the apartment, as it calls any member.
  //
  // One owner of motion at a time, since "setspeed?" sets the one speed
  // that guide pulses use too. While the hand pad moves the mount, a
  // PulseGuide, a slew (SlewToCoordinates(Async), SlewToTarget(Async)),
  // FindHome and a sync are refused with ErrInvalidOperation saying why,
  // and Slewing reads true; a press while a pulse or a goto runs is
  // refused the same way. AbortSlew from anyone, a disconnect, Shutdown
  // and the object's release stop it. Each stop goes out as a stop, ahead
  // of the requests waiting for the link; after the last direction's stop
  // the guide speed is sent back before anything else may move the mount
  // (a pulse or goto that comes meanwhile waits for that, then runs).
  //
  //   HandPadPress(guideNorth, 5, owner, 1000);  // "setspeed?speed=5", "move?north=1"
  //   HandPadKeepAlive(owner);                   // every ~250 ms while held
  //   HandPadRelease(guideNorth, owner);         // "move?north=0", "setspeed?speed=<guide>"
  //
  // Press: `speed` is the controller's index 0 to 7 (2x to 768x sidereal,
  // the guide-rate table); `owner` names the client holding the pad (a
  // panel page, an INDI client), and until every direction is released,
  // presses of other owners are refused. `deadman_ms` (1 to 1000) is the
  // dead-man: with no keep-alive or press of the owner for that long, the
  // driver stops every held direction itself, from a fiber of its own. A
  // second direction may be held beside the first; pressing one already
  // held only keeps it alive (or changes the speed, which moves every held
  // direction at the new one).
  void HandPadPress(GuideDirections direction, std::int16_t speed, const std::string& owner,
                    std::int32_t deadman_ms);
  // Pushes the dead-man's deadline on. Raises ErrInvalidOperation when the
  // pad is not moving for this owner any more (released, aborted, stopped
  // by the dead-man), which tells the owner its motion has ended.
  void HandPadKeepAlive(const std::string& owner);
  // Stops that one direction ("move?DIR=0" only); after the last one, the
  // guide speed goes back. A release of a direction not held, or by
  // another owner, does nothing: it may come after the dead-man's stop.
  void HandPadRelease(GuideDirections direction, const std::string& owner);
  // Whether the hand pad moves the mount (or its guide speed is on the way
  // back after its last stop).
  bool HandPadMoving() const { return m_HandPad != nullptr; }
  // The owner holding the pad; empty when it is still.
  std::string HandPadOwner() const;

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
  // `as_stop` sends a command that is not itself a stop with a stop's
  // place in the line (the hand pad's guide speed going back after its
  // stops: nothing may cancel it or come between).
  link::RequestResult SendMotionCommand(const std::string& command, const MotionCommand* call,
                                        bool as_stop = false);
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

  struct HandPad {
    static constexpr std::uint32_t kDeadManTimer = 0;  // its timer's id, owned by the pad
    std::string owner;
    // Directions whose start may have reached the controller and whose
    // stop has not gone out, by GuideDirections.
    std::array<bool, 4> held{};
    std::int16_t speed = -1;  // the last "setspeed?" it sent
    std::int32_t deadman_ms = 1000;
    std::int64_t deadline_us = 0;
    // Every direction stopped; the guide speed is on its way back.
    bool ending = false;
    platform::Waitlist ended;  // the calls waiting for it to be gone
  };
  // Whether the hand pad holds the controller's speed, after waiting for
  // a guide speed already on its way back.
  bool HandPadHoldsSpeed();
  // Motion that must wait for the hand pad's guide speed to be back, and
  // is refused while it still moves: true when it raised (soft errors).
  bool RefusedForHandPad(std::string_view member_text);
  void ArmHandPadDeadMan(const std::shared_ptr<HandPad>& pad);
  void HandPadDeadManFired(const std::shared_ptr<HandPad>& pad);
  // Stops one held direction; the last one ends the pad.
  void ReleaseHandPadDirection(std::shared_ptr<HandPad> pad, std::size_t direction);
  // Stops every held direction and ends the pad (an abort, the dead-man, a
  // disconnect, the shutdown); returns the stop commands it sent. Every
  // stop is sent even when one fails; the first failure is raised last.
  std::vector<std::string> EndHandPad(std::shared_ptr<HandPad> pad);
  // Sends the guide speed back and lets the pad go.
  void FinishHandPad(std::shared_ptr<HandPad> pad);
  // A stop of the hand pad's: through the stop path, whatever the
  // connection flag says.
  void SendHandPadStop(const std::string& command);
  void Disconnect();

  // The link's loss while clients hold the connection: the connection
  // flag drops, the operator is told, and a fiber of its own reconnects,
  // first at once (`at_once`: the controller is known to answer) or after
  // the first back-off.
  void BeginOutage(std::string why, bool at_once);
  // An answer came during the outage: the reconnection tries now.
  void HurryReconnect();
  // The reconnection: the connect steps without the reset, with back-off
  // capped at kLongestReconnectDelayMs, until the controller answers or the
  // clients let go. `self` keeps no object alive between attempts.
  // Shared by the object and its reconnection fiber, which must not touch
  // an object that has gone: the fiber sleeps on it, and is woken by an
  // answer, the object's end or the timer.
  struct ReconnectWake {
    platform::Waitlist waiters;
    bool hurry = false;
    bool fired = false;
    bool cancelled = false;
  };
  static void Reconnect(std::weak_ptr<automation::Object> self, std::shared_ptr<ReconnectWake> wake,
                        std::uint64_t serial, bool at_once);
  // One attempt of it; true when the driver is connected again.
  bool ReconnectOnce();
  // A stop, repeated while it does not reach the controller: the link
  // failed, the answer was lost or is not the controller's page. The
  // controller's own refusal (ERROR=) is its answer and ends it. The
  // attempts stop at a limit, one request time-out after the first, and
  // a stop that never got through is told to the operator.
  // The stops owed since they did not get through, each once, in order;
  // those that fail again stay owed.
  void SendOwedStops();
  link::RequestResult StopAttempts(const std::string& command,
                                   const std::function<link::RequestResult()>& attempt,
                                   int& attempts);
  static bool StopWorthRepeating(const link::RequestResult& result);
  // The request failed or its page was spoilt after the controller may
  // have run the command: its outcome is not known from the answer.
  static bool AnswerLost(const link::RequestResult& result);
  // A goto or a homing run whose answer was lost: whether a status read
  // after it shows the mount slewing; nothing when it cannot be read.
  std::optional<bool> StatusShowsSlewing();
  static std::string SecondsText(double seconds);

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
  // A client holds the connection: set by a connect that reached the
  // controller, cleared by a disconnect. The link may be down meanwhile.
  bool m_ConnectionWanted = false;
  std::optional<LinkOutage> m_Outage;
  std::uint64_t m_OutageSerial = 0;
  // A reconnection attempt is running its connect steps: a failure in them
  // ends the attempt, not a new outage.
  bool m_Reconnecting = false;
  std::shared_ptr<ReconnectWake> m_ReconnectWake;
  // Stops that never reached the controller: sent again, before anything
  // else, once it answers again (SendOwedStops).
  std::vector<std::string> m_OwedStops;
  // A reset this driver sent leaves the controller in INIT on purpose (the
  // setup dialog's site change); INIT is a restart only without one.
  bool m_ResetSent = false;
  // A status since the last "start" showed the controller out of INIT: one
  // in INIT after that has restarted. A controller that stays in INIT
  // after "start" is none.
  bool m_SeenWorking = false;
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
  // The hand pad while it moves the mount; none when it is still.
  std::shared_ptr<HandPad> m_HandPad;
  bool m_ShuttingDown = false;
  std::uint64_t m_StatusSerial = 0;
};

// Makes "Torvik.Telescope" creatable through the class registry.
void RegisterTelescopeClass();

}  // namespace torvik::driver
