// indi_torvik_telescope: the Torvik driver as an INDI telescope, for KStars
// with Ekos, PHD2 and every other INDI client.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "indi/apartment_host.hpp"
#include "indiguiderinterface.h"
#include "inditelescope.h"
#include "sim/simulator.hpp"

namespace torvik::indi {

// \class TorvikTelescope
// How this driver meets libindi's telescope base class, step by step:
//
// 1. The constructor declares nothing that needs the driver object. The
//    first initProperties() makes the ApartmentHost: the driver object
//    (driver::Telescope) on an apartment thread of its own, with the
//    profile's settings. The device name chooses its mount: the default
//    name ("Torvik") is mount 0, any other (indiserver's -n, INDIDEV) the
//    mount stored under that name, or a new one; libindi has set the name
//    by then. The one wait on that thread is here, for creation,
//    which reads the profile and reaches no controller. The capabilities are
//    then declared from the object's Can* flags: goto from CanSlewAsync, sync
//    from CanSync, park from CanPark (false: never offered), pulse guiding
//    from CanPulseGuide, a settable guide speed from CanSetGuideRates. Abort,
//    time, location and pier side have no flag; the driver always has them.
// 2. initProperties() also fills the connection options: DEVICE_ADDRESS
//    (ADDRESS, PORT) and TORVIK_POLLING_INTERVAL (tenths of a second), from
//    the profile. ISGetProperties() defines them and loads INDI's saved
//    configuration for them; every accepted value is also written to the
//    profile (connection_settings.cpp), which the driver object reads.
// 3. Nothing here waits for the controller. Every call of the driver object
//    goes through ApartmentHost::Call: the work runs on the apartment, and
//    its completion comes back to INDI's loop, which alone touches
//    properties. So CONNECTION, EQUATORIAL_EOD_COORD, TELESCOPE_ABORT_MOTION,
//    TELESCOPE_HOME, TIME_UTC and GEOGRAPHIC_COORD are handled here before
//    the base class sees them: the property goes Busy, and the completion
//    sets Ok, or Alert with the driver's message.
//    A GEOGRAPHIC_COORD write follows the setup's site-change rules: a site
//    that differs from the controller's needs a reset of the controller, so
//    TORVIK_SITE_RESET asks first, and only its RESET switch sends anything.
//    GEOGRAPHIC_COORD's message says so; a question left unanswered for a
//    minute ends Idle with the site as it was.
// 4. Connect: the connection options are written to the profile, the object
//    reloads its settings and connects. Then updateProperties() defines the
//    connected properties, taking out what the base class offers and this
//    mount cannot do (the reversal of motion by axis); the site, the clock,
//    the firmware and the guide rate are read once.
// 5. The status timer (TimerHit, every POLLING_PERIOD) starts one status read
//    on the apartment unless one is still running; its completion publishes
//    the coordinates, the pier side and the tracking state, and ends a slew:
//    Busy while Slewing reads true, then Ok. Readings of a status that was
//    asked for before the latest motion command never end that motion.
//    GUIDE_RATE and TORVIK_GUIDE_SPEED both choose the one guide speed of
//    the controller: GUIDE_RATE by the thresholds of the driver's GuideRate
//    setters, and both read back the speed chosen.
// 6. Pulse guiding (TELESCOPE_TIMED_GUIDE_NS/WE through GuiderInterface)
//    returns Busy at once; the pulse is timed by the driver on the apartment,
//    and GuideComplete() follows when it has ended. Pulses on both axes run
//    one after the other, as the controller takes one move at a time.
// 7. SIMULATION on: a connection goes to a simulator of the controller in
//    this process, on a loopback port of its own, and nothing reaches the
//    controller; off, to the controller. The connection options stay the
//    controller's, in the profile too. The switch takes effect at the next
//    connection; the simulated mount stays as it was between connections.
// 8. TELESCOPE_MOTION_NS/WE hold the driver's hand pad: a switch on presses
//    that direction at the speed TELESCOPE_SLEW_RATE chooses (the
//    controller's eight speeds), off releases it; the driver puts the guide
//    speed back after the last release. While a direction is held, a
//    keep-alive goes to the driver every quarter second from INDI's loop:
//    should this loop stall, the driver's dead-man stops the mount within a
//    second. A hand pad stopped by someone else (an abort, another client's
//    dead-man) turns the switches off, with why.
// 9. A call after which the driver counts itself disconnected (a controller
//    that stopped answering) ends the session: CONNECTION goes Alert with
//    the reason, and the connected properties are taken away.
class TorvikTelescope : public INDI::Telescope, public INDI::GuiderInterface {
 public:
  TorvikTelescope();
  ~TorvikTelescope() override;

  bool initProperties() override;
  bool updateProperties() override;
  void ISGetProperties(const char* dev) override;
  bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                   int n) override;
  bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;
  bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                   int n) override;

  IPState GuideNorth(uint32_t ms) override;
  IPState GuideSouth(uint32_t ms) override;
  IPState GuideEast(uint32_t ms) override;
  IPState GuideWest(uint32_t ms) override;

 protected:
  const char* getDefaultName() override;
  bool Connect() override;
  bool Disconnect() override;
  bool ReadScopeStatus() override;
  void RefuseConnection(const std::string& why);
  // Alerts the coordinates' property; true when ra or dec is no number.
  bool RefusedAsNoNumber(double ra, double dec);
  bool Goto(double ra, double dec) override;
  bool Sync(double ra, double dec) override;
  bool Abort() override;
  bool MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command) override;
  bool MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command) override;
  bool SetSlewRate(int index) override;
  void TimerHit() override;
  bool saveConfigItems(FILE* fp) override;
  void simulationTriggered(bool enable) override;

 private:
  void StartConnect();
  void StartDisconnect();
  void OnConnected(const std::string& firmware);
  // The controller is gone: CONNECTION Alert with why, the session ends.
  void LoseConnection(const std::string& why);
  // True when the session goes on after a call's outcome.
  template <class T>
  bool StillConnected(const Outcome<T>& outcome);
  void ReadOnce();
  void PublishCoordinates(double ra, double dec, IPState state);
  void FindHome();
  IPState Pulse(int direction, uint32_t ms, INDI_EQ_AXIS axis);
  void SetGuideRate(int index);
  void HandleGuideRateWrite(double values[], char* names[], int n);
  // Sends a guide speed in degrees per second, as the GuideRate setters take it.
  void SendGuideSpeed(double speed);
  bool GuideSpeedSettable() const { return GuideSpeedSP.p == IP_RW; }
  void PublishGuideRate(int index);
  // The hand pad: one held direction per axis (0 north/west, 1 south/east).
  enum HandPadAxis : std::size_t { kNorthSouth = 0, kWestEast = 1 };
  void HandleMotionWrite(HandPadAxis axis, ISState* states, char* names[], int n);
  void PressHandPad(HandPadAxis axis, int direction);
  void ReleaseHandPad(HandPadAxis axis);
  // The pad was stopped from elsewhere, or the session ended: switches off.
  void ForgetHandPad(const std::string& why);
  ISwitchVectorProperty& MotionProperty(HandPadAxis axis);
  std::string HandPadOwnerName();
  static void OnHandPadKeepAlive(void* self);
  // The pad's calls go to the driver one after another, so that a release
  // never overtakes its press.
  void PadCall(std::function<void(driver::Telescope&)> work,
               std::function<void(Outcome<std::monostate>)> done);
  void RunNextPadCall();
  void HandleSiteWrite(double values[], char* names[], int n);
  void AnswerSiteQuestion(bool reset);
  void EndSiteQuestion();
  // INDI's loop: the reset question was not answered in time.
  static void OnSiteQuestionTimeOut(void* self);
  void HandleTimeWrite(const char* utc);
  void HandleAddressWrite(char* texts[], char* names[], int n);
  void HandlePollingWrite(double values[], char* names[], int n);
  void StoreConnectionOptions();
  std::string ControllerText() const;
  // The mount name a device name stands for: "" (mount 0) for the default.
  std::string MountNameOf(const char* device);

  std::unique_ptr<ApartmentHost> host_;
  // The controller SIMULATION stands for, made at its first connection.
  std::unique_ptr<sim::Simulator> simulator_;
  // The simulator's port while the session is simulated.
  std::optional<std::uint16_t> simulated_port_;

  // The connection options as the INDI user set them.
  std::string address_;
  std::uint16_t port_ = 0;
  std::int16_t polling_interval_ = 5;

  IText AddressT[2]{};
  ITextVectorProperty AddressTP{};
  INumber PollingN[1]{};
  INumberVectorProperty PollingNP{};
  ISwitch HomeS[1]{};
  ISwitchVectorProperty HomeSP{};
  ISwitch GuideSpeedS[8]{};
  ISwitchVectorProperty GuideSpeedSP{};
  INumber GuideRateN[2]{};
  INumberVectorProperty GuideRateNP{};
  ISwitch SiteResetS[2]{};
  ISwitchVectorProperty SiteResetSP{};
  IText InfoT[3]{};
  ITextVectorProperty InfoTP{};

  // The guide speeds by index, degrees per second, from the driver's table.
  std::array<double, 8> guide_speeds_{};
  bool can_pulse_guide_ = false;
  bool options_loaded_ = false;

  // The last site read from the controller, shown again after a write that
  // was not applied.
  double site_latitude_ = 0;
  double site_longitude_ = 0;
  // A site change waiting for the user's answer to the reset question.
  struct PendingSite {
    double latitude = 0;
    double longitude = 0;
  };
  std::optional<PendingSite> pending_site_;
  int site_question_timer_ = -1;

  // The driver's direction held on each axis, if any.
  std::array<std::optional<driver::GuideDirections>, 2> held_{};
  int keep_alive_timer_ = -1;
  struct PadStep {
    std::function<void(driver::Telescope&)> work;
    std::function<void(Outcome<std::monostate>)> done;
  };
  std::deque<PadStep> pad_steps_;
  bool pad_step_running_ = false;
  int slew_rate_ = 5;

  bool connecting_ = false;
  bool status_in_flight_ = false;
  // Numbers motion commands; a status asked for before the latest one may
  // tell nothing about it.
  std::uint64_t motion_serial_ = 0;
  bool slewing_ = false;
  // A failed goto or sync stays Alert until the next one.
  bool coordinates_alert_ = false;
  int timer_id_ = -1;
};

}  // namespace torvik::indi
