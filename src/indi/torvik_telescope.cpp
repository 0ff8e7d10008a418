/*
 * Turns INDI clients' writes into calls on a driver object that lives behind `host_`, and turns
 * the replies back into INDI properties. A write is checked, shown as Busy and handed to the host
 * as two functions: the work, which uses the driver and copied values, and the completion, which
 * updates members and properties. Completions pass through `StillConnected` where a session
 * matters, so one lost link ends the session once. A timer reads the mount's status while
 * connected, and `motion_serial_` keeps an old reading from overruling a newer command. Hand pad
 * calls take their own queue.
 */
#include "indi/torvik_telescope.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "automation/runtime.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "indi/connection_settings.hpp"
#include "indi/indi_time.hpp"
#include "indicom.h"
#include "platform/apartment.hpp"
#include "platform/profile.hpp"
#include "torvik/version.hpp"

namespace torvik::indi {
namespace {

constexpr const char* kAddressProperty = "DEVICE_ADDRESS";
constexpr const char* kPollingProperty = "TORVIK_POLLING_INTERVAL";
constexpr const char* kHomeProperty = "TELESCOPE_HOME";
constexpr const char* kGuideSpeedProperty = "TORVIK_GUIDE_SPEED";
constexpr const char* kGuideRateProperty = "GUIDE_RATE";
constexpr const char* kInfoProperty = "TORVIK_INFO";
constexpr std::size_t kGuideSpeeds = 8;  // the sizes of the members that hold them
// INDI's sidereal rate, degrees per second: GUIDE_RATE is in multiples of it.
constexpr double kSiderealDegPerS = TRACKRATE_SIDEREAL / 3600.0;

// The hand pad's dead-man in the driver, and how often INDI's loop keeps it
// alive while a direction is held: four keep-alives to each dead-man's span.
constexpr std::int32_t kHandPadDeadManMs = 1000;
// With 250 ms between keep-alives and a dead-man of 1000 ms, a few late calls do not stop a held
// direction. Raising this towards `kHandPadDeadManMs` would make the motion stutter or stop under
// load.
constexpr int kHandPadKeepAliveMs = 250;

constexpr const char* kSiteResetProperty = "TORVIK_SITE_RESET";
constexpr const char* kSiteQuestion =
    "Change the Longitude, Latitude or Timezone requires the hand controller to be reset. Is "
    "it okay to proceed?";
constexpr const char* kSiteIgnored =
    "Your change to Longitude, Latitude or Timezone will be ignored.";
// `ChangeSite` returns the controller's state as text, and `AnswerSiteQuestion` counts the site as
// sent when that text equals this one exactly.
constexpr std::string_view kInitState = "INIT";
// How long the reset question waits for an answer before the site stays as
// it is. A client that wrote a site without knowing of the question (a
// planetarium program sending its own site) must not leave GEOGRAPHIC_COORD
// Busy for ever. TORVIK_INDI_SITE_QUESTION_MS shortens it, for the tests.
constexpr int kSiteQuestionMs = 60000;

// The environment can shorten the wait but not lengthen it. "500" gives 500 ms, while "0", "-5",
// "60001", "5s" and an empty text fall back to 60000, because the whole text must be a number from
// 1 to `kSiteQuestionMs`.
int SiteQuestionMs() {
  if (const char* text = std::getenv("TORVIK_INDI_SITE_QUESTION_MS"); text != nullptr) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0 && ms <= kSiteQuestionMs) return static_cast<int>(ms);
  }
  return kSiteQuestionMs;
}

// "60 s", or "0.5 s" for a short time-out.
std::string SecondsText(int ms) {
  char text[32];
  // The remainder picks the format: 60000 % 1000 is 0 and prints without decimals, while 1500
  // leaves 500 and prints "1.5 s".
  std::snprintf(text, sizeof text, ms % 1000 == 0 ? "%.0f s" : "%.1f s", ms / 1000.0);
  return text;
}

// What a confirmed site change did.
struct SiteChange {
  bool sent = false;  // the controller reached INIT and was given the site
  std::string state;  // the state the controller reported last
  double latitude = 0;
  double longitude = 0;
};

// What start-up learns from the driver object, in one call on its apartment.
struct DriverFacts {
  // The flags start false, so when the start-up call fails the device offers neither goto, sync,
  // park nor pulse guiding.
  bool can_slew = false;
  bool can_sync = false;
  bool can_park = false;
  bool can_pulse_guide = false;
  bool can_set_guide_rates = false;
  std::string address;
  std::uint16_t port = 0;
  std::int16_t polling_interval = 0;
  std::array<double, kGuideSpeeds> guide_speeds{};  // degrees per second, by index
  std::string driver_version;
  std::string driver_info;
};

// What a connection reads once.
struct SessionFacts {
  // Filled by `ReadOnce` in one call on the driver, so the site, clock and guide rate shown after
  // connecting belong together. The longitude is still in the driver's range of -180 to 180 here.
  double latitude = 0;
  double longitude = 0;
  double timezone = 0;
  std::string utc;
  std::string firmware;
  int guide_rate_index = 0;
};

// One poll of the mount, read in a single call so that the values describe the same moment as
// nearly as possible. `slewing` is also true while the hand pad moves the mount, which is why
// `hand_pad` is read beside it.
struct StatusReading {
  double ra = 0;
  double dec = 0;
  bool slewing = false;
  bool hand_pad = false;
  driver::PierSides pier = driver::PierSides::pierEast;
  bool tracking = false;
};

bool IsDevice(const char* dev, const char* device_name) {
  return dev != nullptr && std::strcmp(dev, device_name) == 0;
}

// A null `name` compares as different, but `expected` must be a real text. It is used both for
// property names and for the element names inside a write.
bool Is(const char* name, const char* expected) {
  return name != nullptr && std::strcmp(name, expected) == 0;
}

// The driver's texts may carry line breaks ("\r\n"); INDI messages are one line.
std::string OneLine(std::string text) {
  std::string line;
  for (char c : text) {
    // Dropping "\r" and turning "\n" into a space makes one space out of a "\r\n" pair: "a\r\nb"
    // becomes "a b", not "a  b".
    if (c == '\r') continue;
    line += c == '\n' ? ' ' : c;
  }
  return line;
}

}  // namespace

TorvikTelescope::TorvikTelescope() : INDI::GuiderInterface() {
  setVersion(static_cast<uint16_t>(kVersionMajor), static_cast<uint16_t>(kVersionMinor));
  // The controller is reached over HTTP by the driver object itself, not
  // through one of libindi's serial or TCP connections.
  setTelescopeConnection(CONNECTION_NONE);
}

TorvikTelescope::~TorvikTelescope() = default;

const char* TorvikTelescope::getDefaultName() {
  return "Torvik";
}

// An empty result stands for the default mount, so a null name, an empty name and "Torvik" all
// lead to the same one. Another device name, such as "Torvik 2", is passed on unchanged and
// selects its own mount.
std::string TorvikTelescope::MountNameOf(const char* device) {
  // The default name is the mount every profile had before there were more.
  if (device == nullptr || *device == '\0' || Is(device, getDefaultName())) return {};
  return device;
}

// Builds the properties from what the driver reports, in a fixed order: make the host, read the
// facts, set the capabilities, let the base class build its own properties, then fill the ones
// added here. The capabilities come before the base class call because libindi shapes its
// telescope properties by them.
bool TorvikTelescope::initProperties() {
  // libindi names the device (the client's, INDIDEV, or getDefaultName())
  // in the first ISGetProperties, just before it calls this; the name
  // chooses the mount, so the driver object is made only now.
  if (!host_) host_ = std::make_unique<ApartmentHost>(MountNameOf(getDeviceName()));
  DriverFacts facts;
  // This is the one place that waits for the driver. The answers are needed before the
  // capabilities can be set, and the event loop has no session to serve yet.
  auto read = host_->CallAndWait([](driver::Telescope& scope) {
    DriverFacts found;
    found.can_slew = scope.CanSlewAsync();
    found.can_sync = scope.CanSync();
    found.can_park = scope.CanPark();
    found.can_pulse_guide = scope.CanPulseGuide();
    found.can_set_guide_rates = scope.CanSetGuideRates();
    found.address = scope.GetIPAddress();
    found.port = scope.GetPort();
    found.polling_interval = scope.GetPollingInterval();
    // The speeds by index, from the driver's own table; the index it had
    // is put back.
    const std::int16_t index = scope.GetGuideRateIndex();
    // A speed can be read only for the index that is selected, so the loop selects each index in
    // turn. `SaveSettings` is not called here, and the earlier index is restored after the loop.
    for (std::size_t i = 0; i < kGuideSpeeds; ++i) {
      scope.SetGuideRateIndex(static_cast<std::int16_t>(i));
      found.guide_speeds[i] = scope.GetGuideSpeed();
    }
    scope.SetGuideRateIndex(index);
    found.driver_version = scope.DriverVersion();
    found.driver_info = OneLine(scope.DriverInfo());
    return found;
  });
  // On failure `facts` keeps its defaults and start-up goes on, so the device still appears and
  // can show the error logged below.
  if (read.ok()) facts = *read.value;

  uint32_t offered =
      TELESCOPE_CAN_ABORT | TELESCOPE_HAS_TIME | TELESCOPE_HAS_LOCATION | TELESCOPE_HAS_PIER_SIDE;
  if (facts.can_slew) offered |= TELESCOPE_CAN_GOTO;
  if (facts.can_sync) offered |= TELESCOPE_CAN_SYNC;
  if (facts.can_park) offered |= TELESCOPE_CAN_PARK;
  // The hand pad's speeds are the controller's eight, the guide speeds'.
  SetTelescopeCapability(offered, kGuideSpeeds);

  INDI::Telescope::initProperties();

  if (!read.ok()) LOGF_ERROR("The driver could not start: %s", read.error.c_str());
  if (const auto mount = host_->mount()) {
    LOGF_DEBUG("The device is mount %d, with its settings under \"%s\".", *mount,
               driver::settings::SettingsSubKey(*mount).c_str());
  }
  address_ = facts.address;
  port_ = facts.port;
  polling_interval_ = facts.polling_interval;
  guide_speeds_ = facts.guide_speeds;

  IUFillText(&AddressT[0], "ADDRESS", "Address", address_.c_str());
  IUFillText(&AddressT[1], "PORT", "Port", std::to_string(port_).c_str());
  IUFillTextVector(&AddressTP, AddressT, 2, getDeviceName(), kAddressProperty, "Hand controller",
                   CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
  IUFillNumber(&PollingN[0], "INTERVAL", "Status cache (0.1 s)", "%.0f", 1, 60, 1,
               polling_interval_);
  IUFillNumberVector(&PollingNP, PollingN, 1, getDeviceName(), kPollingProperty, "Polling interval",
                     CONNECTION_TAB, IP_RW, 60, IPS_IDLE);

  IUFillSwitch(&HomeS[0], "FIND", "Find home", ISS_OFF);
  IUFillSwitchVector(&HomeSP, HomeS, 1, getDeviceName(), kHomeProperty, "Home", MAIN_CONTROL_TAB,
                     IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

  // The mount always tracks and cannot be told otherwise: the state is shown, not set.
  IUFillSwitch(&TrackStateS[TRACK_ON], "TRACK_ON", "On", ISS_OFF);
  IUFillSwitch(&TrackStateS[TRACK_OFF], "TRACK_OFF", "Off", ISS_OFF);
  IUFillSwitchVector(&TrackStateSP, TrackStateS, 2, getDeviceName(), "TELESCOPE_TRACK_STATE",
                     "Tracking", MAIN_CONTROL_TAB, IP_RO, ISR_1OFMANY, 0, IPS_IDLE);

  // The table holds degrees per second and the names hold multiples of the sidereal rate, about
  // 0.004178 degrees per second. A speed of 0.0334 gives 7.99, which rounds to 8, so the element
  // is "RATE_8X" with the label "8x sidereal". The element order is the driver's index order,
  // which `ISNewSwitch` and `PublishGuideRate` rely on.
  for (std::size_t i = 0; i < kGuideSpeeds; ++i) {
    const long multiple = std::lround(guide_speeds_[i] / kSiderealDegPerS);
    const std::string element = "RATE_" + std::to_string(multiple) + "X";
    const std::string label = std::to_string(multiple) + "x sidereal";
    IUFillSwitch(&GuideSpeedS[i], element.c_str(), label.c_str(), ISS_OFF);
  }
  // libindi owns this array. The pointer and the count are checked first, so the loop writes
  // labels only when there are exactly eight elements, one for each speed.
  if (SlewRateS != nullptr && SlewRateSP.nsp == static_cast<int>(kGuideSpeeds)) {
    for (std::size_t i = 0; i < kGuideSpeeds; ++i) {
      const long multiple = std::lround(guide_speeds_[i] / kSiderealDegPerS);
      const std::string label = std::to_string(multiple) + "x";
      // Only the label changes: the element keeps libindi's name.
      std::snprintf(SlewRateS[i].label, sizeof SlewRateS[i].label, "%s", label.c_str());
      SlewRateS[i].s = static_cast<int>(i) == slew_rate_ ? ISS_ON : ISS_OFF;
    }
  }
  IUFillSwitchVector(&GuideSpeedSP, GuideSpeedS, kGuideSpeeds, getDeviceName(), kGuideSpeedProperty,
                     "Guide speed", GUIDE_TAB, facts.can_set_guide_rates ? IP_RW : IP_RO,
                     ISR_1OFMANY, 60, IPS_IDLE);
  IUFillNumber(&GuideRateN[0], "GUIDE_RATE_WE", "W/E rate (x sidereal)", "%.0f", 0, 1000, 0, 0);
  IUFillNumber(&GuideRateN[1], "GUIDE_RATE_NS", "N/S rate (x sidereal)", "%.0f", 0, 1000, 0, 0);
  IUFillNumberVector(&GuideRateNP, GuideRateN, 2, getDeviceName(), kGuideRateProperty,
                     "Guiding rate", GUIDE_TAB, facts.can_set_guide_rates ? IP_RW : IP_RO, 60,
                     IPS_IDLE);

  IUFillSwitch(&SiteResetS[0], "RESET", "Yes, reset", ISS_OFF);
  IUFillSwitch(&SiteResetS[1], "KEEP", "No", ISS_OFF);
  IUFillSwitchVector(&SiteResetSP, SiteResetS, 2, getDeviceName(), kSiteResetProperty,
                     "Reset Hand Controller", SITE_TAB, IP_RW, ISR_ATMOST1, 0, IPS_IDLE);

  IUFillText(&InfoT[0], "FIRMWARE", "Firmware", "");
  IUFillText(&InfoT[1], "DRIVER_VERSION", "Driver version", facts.driver_version.c_str());
  IUFillText(&InfoT[2], "DRIVER_INFO", "Driver", facts.driver_info.c_str());
  IUFillTextVector(&InfoTP, InfoT, 3, getDeviceName(), kInfoProperty, "Mount", INFO_TAB, IP_RO, 0,
                   IPS_IDLE);

  // The guider interface is announced only when the driver can pulse guide. `can_pulse_guide_`
  // remembers the answer, because `updateProperties` must define and delete the pulse properties
  // under the same condition.
  if (facts.can_pulse_guide) {
    initGuiderProperties(getDeviceName(), GUIDE_TAB);
    setDriverInterface(getDriverInterface() | GUIDER_INTERFACE);
  }
  can_pulse_guide_ = facts.can_pulse_guide;
  addAuxControls();
  return true;
}

// Address and polling interval are defined here rather than in `updateProperties`, since a client
// must be able to change them before a connection exists.
void TorvikTelescope::ISGetProperties(const char* dev) {
  INDI::Telescope::ISGetProperties(dev);
  defineProperty(&AddressTP);
  defineProperty(&PollingNP);
  // Clients may ask for the properties many times, but the saved options are loaded at the first
  // request only. Loading them sends the values through `ISNewText` and `ISNewNumber` like a
  // client's write, and `isConfigLoading()` tells the handlers the difference.
  if (!options_loaded_) {
    options_loaded_ = true;
    loadConfig(true, kAddressProperty);
    loadConfig(true, kPollingProperty);
  }
}

// Must run after the connection state has changed, because `isConnected()` decides whether the
// session's properties are defined or deleted. `OnConnected`, `StartDisconnect` and
// `LoseConnection` set the state first for this reason.
bool TorvikTelescope::updateProperties() {
  INDI::Telescope::updateProperties();
  if (isConnected()) {
    // The hand pad moves north, south, east and west as the sky has them;
    // reversing them is not something the controller does.
    deleteProperty(ReverseMovementSP.getName());
    defineProperty(&TrackStateSP);
    defineProperty(&HomeSP);
    if (can_pulse_guide_) {
      defineProperty(&GuideNSNP);
      defineProperty(&GuideWENP);
    }
    defineProperty(&GuideSpeedSP);
    defineProperty(&GuideRateNP);
    defineProperty(&InfoTP);
  } else {
    // An open reset question and a held direction belong to the session that has ended.
    // `isConnected()` is already false here, so `ForgetHandPad` clears its state without sending
    // switch updates.
    EndSiteQuestion();
    ForgetHandPad("");
    deleteProperty(TrackStateSP.name);
    deleteProperty(HomeSP.name);
    if (can_pulse_guide_) {
      deleteProperty(GuideNSNP.name);
      deleteProperty(GuideWENP.name);
    }
    deleteProperty(GuideSpeedSP.name);
    deleteProperty(GuideRateNP.name);
    deleteProperty(InfoTP.name);
  }
  return true;
}

bool TorvikTelescope::saveConfigItems(FILE* fp) {
  INDI::Telescope::saveConfigItems(fp);
  IUSaveConfigText(fp, &AddressTP);
  IUSaveConfigNumber(fp, &PollingNP);
  return true;
}

// ---- Dispatch: what must not wait is taken before the base class sees it.

bool TorvikTelescope::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                                  int n) {
  // Writes for another device, or for a property not named below, fall through to the base class.
  // Those handled here return before it, which is how connecting, motion and abort avoid the base
  // class's own handling.
  if (IsDevice(dev, getDeviceName())) {
    if (Is(name, "CONNECTION")) {
      bool connect = false;
      bool disconnect = false;
      for (int i = 0; i < n; ++i) {
        if (states[i] != ISS_ON) continue;
        if (Is(names[i], "CONNECT")) connect = true;
        if (Is(names[i], "DISCONNECT")) disconnect = true;
      }
      // One connection attempt at a time: `connecting_` stays set until the completion in
      // `StartConnect` has run, so a second click cannot start another attempt or a disconnect in
      // between.
      if (connecting_) {
        LOG_WARN("A connection is being made; wait for it to end.");
      } else if (connect && !isConnected()) {
        StartConnect();
      } else if (disconnect && isConnected()) {
        StartDisconnect();
      } else {
        // The client asked for the state that already holds, or switched nothing on. The present
        // state is sent again so that its display agrees with the device.
        setConnected(isConnected(), isConnected() ? IPS_OK : IPS_IDLE);
      }
      return true;
    }
    // The mount's properties exist only while connected; a late write from a
    // client that has not seen them go is not the mount's business.
    const bool mount_property = Is(name, AbortSP.name) || Is(name, HomeSP.name) ||
                                Is(name, GuideSpeedSP.name) || Is(name, SiteResetSP.name) ||
                                Is(name, MovementNSSP.name) || Is(name, MovementWESP.name);
    if (mount_property && !isConnected()) return false;
    if (Is(name, MovementNSSP.name)) {
      HandleMotionWrite(kNorthSouth, states, names, n);
      return true;
    }
    if (Is(name, MovementWESP.name)) {
      HandleMotionWrite(kWestEast, states, names, n);
      return true;
    }
    // The speed is not among the mount's properties tested above, so it can be chosen before
    // connecting. `SetSlewRate` then just remembers it for the next press.
    if (Is(name, SlewRateSP.name)) {
      int chosen = -1;
      for (int i = 0; i < n; ++i) {
        if (states[i] != ISS_ON) continue;
        if (const ISwitch* element = IUFindSwitch(&SlewRateSP, names[i])) {
          // Subtracting the start of the array from the found element gives its index: the third
          // switch gives 2, which is also the driver's speed index. An unknown name finds no
          // element and leaves `chosen` as it was.
          chosen = static_cast<int>(element - SlewRateS);
        }
      }
      if (chosen < 0) return true;
      IUResetSwitch(&SlewRateSP);
      SlewRateS[chosen].s = ISS_ON;
      SlewRateSP.s = SetSlewRate(chosen) ? IPS_OK : IPS_ALERT;
      IDSetSwitch(&SlewRateSP, nullptr);
      return true;
    }
    if (Is(name, AbortSP.name)) {
      IUResetSwitch(&AbortSP);
      Abort();
      return true;
    }
    if (Is(name, HomeSP.name)) {
      IUResetSwitch(&HomeSP);
      FindHome();
      return true;
    }
    if (Is(name, GuideSpeedSP.name)) {
      const ISwitch* chosen = nullptr;
      for (int i = 0; i < n; ++i) {
        if (states[i] == ISS_ON) chosen = IUFindSwitch(&GuideSpeedSP, names[i]);
      }
      if (chosen != nullptr) SetGuideRate(static_cast<int>(chosen - GuideSpeedS));
      return true;
    }
    if (Is(name, SiteResetSP.name)) {
      // Stays empty when neither answer is switched on, and then the question remains open. If a
      // client switches both on, the later one in the write counts.
      std::optional<bool> reset;
      for (int i = 0; i < n; ++i) {
        if (states[i] != ISS_ON) continue;
        if (Is(names[i], "RESET")) reset = true;
        if (Is(names[i], "KEEP")) reset = false;
      }
      if (reset) AnswerSiteQuestion(*reset);
      return true;
    }
    // The write is refused without touching the switches. The Alert lasts until the next status
    // reading, which sends the property again because its state is not Ok.
    if (Is(name, TrackStateSP.name)) {
      TrackStateSP.s = IPS_ALERT;
      IDSetSwitch(&TrackStateSP, "The mount always tracks; tracking cannot be switched.");
      return false;
    }
  }
  return INDI::Telescope::ISNewSwitch(dev, name, states, names, n);
}

bool TorvikTelescope::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                                  int n) {
  if (IsDevice(dev, getDeviceName())) {
    if (Is(name, EqNP.name) || Is(name, GuideNSNP.name) || Is(name, GuideWENP.name) ||
        Is(name, GuideRateNP.name)) {
      if (!isConnected()) return false;
    }
    if (Is(name, EqNP.name)) {
      // Both coordinates must come in the same write. Filling the missing one from an earlier
      // value would send the mount to a place nobody asked for.
      std::optional<double> ra;
      std::optional<double> dec;
      for (int i = 0; i < n; ++i) {
        if (Is(names[i], "RA")) ra = values[i];
        if (Is(names[i], "DEC")) dec = values[i];
      }
      if (!ra || !dec) {
        EqNP.s = IPS_ALERT;
        IDSetNumber(&EqNP, "A goto or sync needs both RA and DEC.");
        return false;
      }
      // Index 2 of the coordinate-set switch means sync. Other choices, including none at all, are
      // handled as a goto.
      if (IUFindOnSwitchIndex(&CoordSP) == 2) return Sync(*ra, *dec);
      return Goto(*ra, *dec);
    }
    // Not guarded by `isConnected()` above, because a saved configuration may write a site before
    // a connection exists. `HandleSiteWrite` sorts out those cases itself.
    if (Is(name, LocationNP.name)) {
      HandleSiteWrite(values, names, n);
      return true;
    }
    if (Is(name, GuideNSNP.name) || Is(name, GuideWENP.name)) {
      processGuiderProperties(name, values, names, n);
      return true;
    }
    if (Is(name, PollingNP.name)) {
      HandlePollingWrite(values, names, n);
      return true;
    }
    if (Is(name, GuideRateNP.name)) {
      HandleGuideRateWrite(values, names, n);
      return true;
    }
  }
  return INDI::Telescope::ISNewNumber(dev, name, values, names, n);
}

bool TorvikTelescope::ISNewText(const char* dev, const char* name, char* texts[], char* names[],
                                int n) {
  if (IsDevice(dev, getDeviceName())) {
    if (Is(name, TimeTP.name)) {
      // Only the UTC element is taken. An offset in the same write is passed over, since the time
      // zone belongs to the controller's site. Without a UTC element the pointer stays null and
      // `HandleTimeWrite` refuses the write.
      const char* utc = nullptr;
      for (int i = 0; i < n; ++i) {
        if (Is(names[i], "UTC")) utc = texts[i];
      }
      HandleTimeWrite(utc);
      return true;
    }
    if (Is(name, AddressTP.name)) {
      HandleAddressWrite(texts, names, n);
      return true;
    }
  }
  return INDI::Telescope::ISNewText(dev, name, texts, names, n);
}

// ---- Connection.

std::string TorvikTelescope::ControllerText() const {
  // `simulated_port_` is set for the length of a simulated session, so messages name the place the
  // commands really go to, not the stored address.
  if (simulated_port_) return "127.0.0.1:" + std::to_string(*simulated_port_) + " (the simulator)";
  return address_ + ":" + std::to_string(port_);
}

// Gives a warning and changes nothing: `StartConnect` reads the simulation switch, so a session
// keeps the target it began with.
void TorvikTelescope::simulationTriggered(bool enable) {
  if (isConnected() || connecting_) {
    LOGF_WARN("The %s is used from the next connection: disconnect and connect again.",
              enable ? "simulator" : "hand controller");
  }
}

bool TorvikTelescope::Connect() {
  // CONNECTION never reaches the base class (ISNewSwitch); a connection is
  // made without waiting by StartConnect.
  return isConnected();
}

// The driver's session is closed by `StartDisconnect` or `LoseConnection`; this answers the base
// class and does no work.
bool TorvikTelescope::Disconnect() {
  return true;
}

// CONNECTION back to DISCONNECT, in Alert, saying why: a connection refused
// or lost.
void TorvikTelescope::RefuseConnection(const std::string& why) {
  // Element 1 of CONNECTION is DISCONNECT. Switching it on makes `isConnected()` false, and
  // `LoseConnection` counts on that when it calls `updateProperties` right afterwards.
  auto refused = getSwitch("CONNECTION");
  refused.reset();
  refused[1].setState(ISS_ON);
  refused.setState(IPS_ALERT);
  refused.apply("%s", why.c_str());
}

// Starts a connection and returns at once; the outcome arrives in the completion below. On success
// it goes on to `OnConnected`, otherwise to `RefuseConnection`.
void TorvikTelescope::StartConnect() {
  // A damaged profile would leave the driver on its defaults, which send
  // the commands to 169.254.1.1, some other controller: nothing is sent.
  if (const auto damage = platform::Profile().Damage()) {
    RefuseConnection("Not connected: " + damage->Describe() + "; mend or remove it.");
    return;
  }
  // Cleared first, so that a session after a simulated one goes back to the stored address unless
  // simulation is still on.
  simulated_port_.reset();
  if (isSimulation()) {
    try {
      // The simulator is made once and kept for later connections. It is moved into `simulator_`
      // only after `Start()` has returned, so a failed start leaves the pointer empty and the next
      // attempt tries again.
      if (!simulator_) {
        sim::SimulatorOptions options;
        options.address = "127.0.0.1";
        // A night's requests, not a lifetime's.
        options.journal_capacity = 1000;
        auto simulator = std::make_unique<sim::Simulator>(options);
        simulator->Start();
        simulator_ = std::move(simulator);
      }
      simulated_port_ = simulator_->port();
    } catch (const std::exception& error) {
      RefuseConnection(std::string("The simulator could not start: ") + error.what());
      return;
    }
  }
  // Set before the host is called and cleared as the first step of the completion, on success and
  // failure alike. If a path left it set, `ISNewSwitch` would refuse further connection writes.
  connecting_ = true;
  auto connection = getSwitch("CONNECTION");
  connection.setState(IPS_BUSY);
  connection.apply("Connecting to the hand controller at %s.", ControllerText().c_str());
  // A copy, because the work runs on the driver's apartment and must not read members that a
  // client's write could change meanwhile.
  const ConnectionSettings settings{address_, port_, polling_interval_};
  host_->Call(
      [settings, simulated = simulated_port_](driver::Telescope& scope) {
        platform::Profile profile;
        // The order matters: the settings go into the profile, `LoadSettings` brings them into the
        // driver, and only then does the simulator's address replace them. The other way round,
        // loading would put the controller's address back.
        WriteConnectionSettings(profile, scope.Context().settings_subkey(), settings);
        scope.LoadSettings();
        // The simulator for this connection only: the profile keeps the
        // controller's address for the next one without SIMULATION.
        if (simulated) {
          scope.SetIPAddress("127.0.0.1");
          scope.SetPort(*simulated);
        }
        try {
          scope.SetConnected(true);
        } catch (...) {
          // A connect that raised (firmware too old) leaves no half-made session.
          try {
            scope.SetConnected(false);
          } catch (...) {
          }
          throw;
        }
        return scope.GetFirmwareVersion();
      },
      [this](Outcome<std::string> outcome) {
        connecting_ = false;
        // Two kinds of failure meet here. The call may raise, which leaves an error text, or it
        // may end normally with the driver still not connected, which means that nothing answered.
        if (!outcome.ok() || !outcome.connected) {
          // The driver's own refusal names the controller and what went
          // wrong; other failures get the address in front.
          const std::string error = outcome.ok() ? std::string() : OneLine(outcome.error);
          const std::string why = outcome.ok()
                                      ? "No hand controller answered at " + ControllerText() + "."
                                  : error.find(ControllerText()) != std::string::npos
                                      ? error
                                      : "Cannot connect to " + ControllerText() + ": " + error;
          RefuseConnection(why);
          return;
        }
        OnConnected(*outcome.value);
      });
}

// The state is set to connected first, because `updateProperties` and the reads below check it.
// The flags of the previous session are cleared before the first status reading can use them.
// `ReadOnce` is queued ahead of that reading, and the timer starts last.
void TorvikTelescope::OnConnected(const std::string& firmware) {
  setConnected(true, IPS_OK);
  LOGF_INFO("Connected to the hand controller at %s, firmware %s.", ControllerText().c_str(),
            firmware.c_str());
  motion_serial_ = 0;
  slewing_ = false;
  coordinates_alert_ = false;
  updateProperties();
  ReadOnce();
  ReadScopeStatus();
  timer_id_ = SetTimer(getCurrentPollingPeriod());
}

// The timer stops before the driver is asked to disconnect, so no new status reading is started by
// it. The properties disappear only in the completion, once the driver has finished.
void TorvikTelescope::StartDisconnect() {
  if (timer_id_ >= 0) RemoveTimer(timer_id_);
  timer_id_ = -1;
  host_->Call([](driver::Telescope& scope) { scope.SetConnected(false); },
              [this](Outcome<std::monostate>) {
                setConnected(false, IPS_IDLE);
                updateProperties();
                LOG_INFO("Disconnected from the hand controller.");
              });
}

// Ends a session that the driver reports as gone. Several replies may be under way when the link
// fails; the first one changes the state and the later ones return at the check, so the client is
// told once.
void TorvikTelescope::LoseConnection(const std::string& why) {
  if (!isConnected()) return;
  if (timer_id_ >= 0) RemoveTimer(timer_id_);
  timer_id_ = -1;
  RefuseConnection(why);
  updateProperties();
  // The driver already counts itself disconnected; its disconnect steps
  // still clear the session's state.
  host_->Call([](driver::Telescope& scope) { scope.SetConnected(false); },
              [](Outcome<std::monostate>) {});
}

// The gate that session completions pass before they touch a property. False means the session is
// over and the reply must be dropped: either it had ended before, or this reply brought the news
// and `LoseConnection` has just run. True says nothing about success, so callers still check
// `outcome.ok()`.
template <class T>
bool TorvikTelescope::StillConnected(const Outcome<T>& outcome) {
  if (!isConnected()) return false;
  if (outcome.connected) return true;
  std::string why = "Lost the hand controller at " + ControllerText() + ": it stopped answering.";
  if (!outcome.error.empty()) why += " " + OneLine(outcome.error);
  LoseConnection(why);
  return false;
}

// Reads what seldom changes once after connecting, leaving the timer to read just position and
// motion. The site is also kept in `site_latitude_` and `site_longitude_`, which `HandleSiteWrite`
// compares new sites with.
void TorvikTelescope::ReadOnce() {
  host_->Call(
      [](driver::Telescope& scope) {
        SessionFacts facts;
        facts.firmware = scope.GetFirmwareVersion();
        facts.guide_rate_index = scope.GetGuideRateIndex();
        facts.latitude = scope.GetSiteLatitude();
        facts.longitude = scope.GetSiteLongitude();
        facts.timezone = scope.SiteTimezone();
        facts.utc = FormatUtc(scope.GetUTCDate());
        return facts;
      },
      [this](Outcome<SessionFacts> outcome) {
        if (!StillConnected(outcome)) return;
        if (!outcome.ok()) {
          LOGF_ERROR("Cannot read the site and clock: %s", OneLine(outcome.error).c_str());
          LocationNP.s = IPS_ALERT;
          IDSetNumber(&LocationNP, nullptr);
          return;
        }
        const SessionFacts& facts = *outcome.value;
        site_latitude_ = facts.latitude;
        site_longitude_ = facts.longitude;
        LocationN[LOCATION_LATITUDE].value = facts.latitude;
        // INDI's range is 0 to 360, so a site at -135.5 is shown as 224.5, while `site_longitude_`
        // keeps -135.5. Mixing the two forms would make an unchanged site look like a new one.
        LocationN[LOCATION_LONGITUDE].value = LongitudeTo360(facts.longitude);
        LocationN[LOCATION_ELEVATION].value = 0;
        LocationNP.s = IPS_OK;
        IDSetNumber(&LocationNP, nullptr);
        IUSaveText(&TimeT[0], facts.utc.c_str());
        IUSaveText(&TimeT[1], FormatOffset(facts.timezone).c_str());
        TimeTP.s = IPS_OK;
        IDSetText(&TimeTP, nullptr);
        IUSaveText(&InfoT[0], facts.firmware.c_str());
        InfoTP.s = IPS_OK;
        IDSetText(&InfoTP, nullptr);
        PublishGuideRate(facts.guide_rate_index);
      });
}

// ---- The status timer.

void TorvikTelescope::TimerHit() {
  // The timer fires once for each `SetTimer`, so it is armed again here. After a lost connection
  // this return ends the chain, and `OnConnected` starts a new one.
  if (!isConnected()) return;
  ReadScopeStatus();
  timer_id_ = SetTimer(getCurrentPollingPeriod());
}

bool TorvikTelescope::ReadScopeStatus() {
  // At most one reading is under way. With a controller slower than the polling period, ticks are
  // skipped instead of piling up calls in front of a goto or an abort.
  if (status_in_flight_ || !isConnected()) return true;
  status_in_flight_ = true;
  // Marks which command the reading belongs to. Say the number is 4 when the reading starts and a
  // goto raises it to 5: the reply may still say "not slewing" from before the goto, and without
  // the mark it would announce "Slew complete." at once.
  const std::uint64_t serial = motion_serial_;
  host_->Call(
      [](driver::Telescope& scope) {
        StatusReading reading;
        reading.slewing = scope.Slewing();
        reading.hand_pad = scope.HandPadMoving();
        reading.ra = scope.RightAscension();
        reading.dec = scope.Declination();
        reading.pier = scope.GetSideOfPier();
        reading.tracking = scope.GetTracking();
        return reading;
      },
      [this, serial](Outcome<StatusReading> outcome) {
        // Cleared before the connection check. If a lost connection returned first, the flag would
        // stay set and the next session would never read its status.
        status_in_flight_ = false;
        if (!StillConnected(outcome)) return;
        if (!outcome.ok()) {
          EqNP.s = IPS_ALERT;
          IDSetNumber(&EqNP, "%s", OneLine(outcome.error).c_str());
          return;
        }
        const StatusReading& reading = *outcome.value;
        if (serial == motion_serial_) {
          if (slewing_ && !reading.slewing) {
            LOG_INFO("Slew complete.");
            // The target has been reached: a client waiting on it goes on.
            TargetNP.s = IPS_OK;
            IDSetNumber(&TargetNP, nullptr);
          }
          // The hand pad's motion reads as slewing, but it is no goto
          // whose end reaches a target.
          slewing_ = reading.slewing && !reading.hand_pad;
        }
        // `slewing_` covers gotos and the reading covers the hand pad. A goto just accepted
        // therefore shows as slewing even when this reading is older than it.
        const bool moving = slewing_ || reading.hand_pad;
        TrackState = moving ? SCOPE_SLEWING : (reading.tracking ? SCOPE_TRACKING : SCOPE_IDLE);
        // `coordinates_alert_` keeps a refused goto or sync visible. Without it the next poll
        // would turn the Alert to Ok within one period. A new goto, a successful sync or a new
        // connection clears it.
        const IPState state = moving ? IPS_BUSY : (coordinates_alert_ ? IPS_ALERT : IPS_OK);
        PublishCoordinates(reading.ra, reading.dec, state);
        setPierSide(reading.pier == driver::PierSides::pierEast ? PIER_EAST : PIER_WEST);
        const ISState on = reading.tracking ? ISS_ON : ISS_OFF;
        // Sent only on a change, or when the state is not Ok, which also brings the property back
        // after a refused tracking write.
        if (TrackStateS[TRACK_ON].s != on || TrackStateSP.s != IPS_OK) {
          TrackStateS[TRACK_ON].s = on;
          TrackStateS[TRACK_OFF].s = reading.tracking ? ISS_OFF : ISS_ON;
          TrackStateSP.s = IPS_OK;
          IDSetSwitch(&TrackStateSP, nullptr);
        }
      });
  return true;
}

void TorvikTelescope::PublishCoordinates(double ra, double dec, IPState state) {
  // Exact comparison is intended: a standing mount that reports the same numbers sends nothing,
  // and the smallest change is passed on.
  if (EqN[AXIS_RA].value == ra && EqN[AXIS_DE].value == dec && EqNP.s == state) return;
  EqN[AXIS_RA].value = ra;
  EqN[AXIS_DE].value = dec;
  EqNP.s = state;
  IDSetNumber(&EqNP, nullptr);
}

// ---- Motion.

// A coordinate that is no number is refused before anything is said of it:
// "Slewing to RA 1011703407:30:08" was told for a NaN before the driver
// refused it.
bool TorvikTelescope::RefusedAsNoNumber(double ra, double dec) {
  // NaN and both infinities fail this test. It runs before `Goto` and `Sync` change a flag or a
  // property, so a refused write leaves a motion under way undisturbed.
  if (std::isfinite(ra) && std::isfinite(dec)) return false;
  EqNP.s = IPS_ALERT;
  IDSetNumber(&EqNP, "The coordinates are not numbers (RA %g, DEC %g); nothing was sent.", ra, dec);
  return true;
}

// Shows the slew before the driver has accepted it, so a client sees Busy at once. A successful
// reply needs no action: the end of the slew is found by `ReadScopeStatus`. True means the request
// was queued, not that the target will be reached.
bool TorvikTelescope::Goto(double ra, double dec) {
  if (RefusedAsNoNumber(ra, dec)) return false;
  // Raised first and then copied, so readings already under way become outdated while this goto's
  // own completion still matches.
  const std::uint64_t serial = ++motion_serial_;
  slewing_ = true;
  coordinates_alert_ = false;
  TrackState = SCOPE_SLEWING;
  TargetN[AXIS_RA].value = ra;
  TargetN[AXIS_DE].value = dec;
  TargetNP.s = IPS_BUSY;
  IDSetNumber(&TargetNP, nullptr);
  char ra_text[32];
  char dec_text[32];
  // The base of 3600 gives whole seconds: an RA of 5.5 hours is written as 5:30:00.
  fs_sexa(ra_text, ra, 2, 3600);
  fs_sexa(dec_text, dec, 2, 3600);
  EqNP.s = IPS_BUSY;
  IDSetNumber(&EqNP, "Slewing to RA %s, DEC %s.", ra_text, dec_text);
  host_->Call([ra, dec](driver::Telescope& scope) { scope.SlewToCoordinatesAsync(ra, dec); },
              [this, serial](Outcome<std::monostate> outcome) {
                if (!StillConnected(outcome)) return;
                if (outcome.ok()) return;
                // A later command may have raised the number while this one waited. Its `slewing_`
                // must not be cleared by the failure of an older goto.
                if (serial == motion_serial_) slewing_ = false;
                coordinates_alert_ = true;
                TargetNP.s = IPS_ALERT;
                IDSetNumber(&TargetNP, nullptr);
                EqNP.s = IPS_ALERT;
                IDSetNumber(&EqNP, "%s", OneLine(outcome.error).c_str());
              });
  return true;
}

// Raises the serial so that a reading from before the sync cannot set `slewing_` again. The target
// turns Idle rather than Ok, because Ok tells a waiting client that it was reached.
bool TorvikTelescope::Sync(double ra, double dec) {
  if (RefusedAsNoNumber(ra, dec)) return false;
  ++motion_serial_;
  if (slewing_) {
    // The controller's sync ends a goto under way; its target is not reached.
    TargetNP.s = IPS_IDLE;
    IDSetNumber(&TargetNP, nullptr);
  }
  slewing_ = false;
  EqNP.s = IPS_BUSY;
  IDSetNumber(&EqNP, nullptr);
  host_->Call([ra, dec](driver::Telescope& scope) { scope.SyncToCoordinates(ra, dec); },
              [this](Outcome<std::monostate> outcome) {
                if (!StillConnected(outcome)) return;
                coordinates_alert_ = !outcome.ok();
                EqNP.s = outcome.ok() ? IPS_OK : IPS_ALERT;
                if (outcome.ok()) {
                  IDSetNumber(&EqNP, "Synced.");
                } else {
                  IDSetNumber(&EqNP, "%s", OneLine(outcome.error).c_str());
                }
              });
  return true;
}

// Waiting pulses are cancelled before the abort is queued; otherwise they could move the mount
// after it had stopped. The hand pad and the goto are cleared only when the driver confirms the
// abort. After a failure they keep their state, as the mount may still be moving.
bool TorvikTelescope::Abort() {
  ++motion_serial_;
  AbortSP.s = IPS_BUSY;
  IDSetSwitch(&AbortSP, nullptr);
  // Pulses still waiting their turn were asked for before the abort.
  host_->CancelTurns("Guide pulse cancelled: the motion was aborted.");
  host_->Call([](driver::Telescope& scope) { scope.AbortSlew(); },
              [this](Outcome<std::monostate> outcome) {
                if (!StillConnected(outcome)) return;
                IUResetSwitch(&AbortSP);
                if (!outcome.ok()) {
                  AbortSP.s = IPS_ALERT;
                  IDSetSwitch(&AbortSP, "%s", OneLine(outcome.error).c_str());
                  return;
                }
                AbortSP.s = IPS_OK;
                IDSetSwitch(&AbortSP, "Motion aborted.");
                // The driver's abort has stopped the hand pad too.
                ForgetHandPad("");
                // The goto did not reach its target, so target and coordinates become Idle here.
                // With `slewing_` already false, the next reading does not report "Slew complete."
                if (slewing_) {
                  slewing_ = false;
                  TargetNP.s = IPS_IDLE;
                  IDSetNumber(&TargetNP, nullptr);
                  EqNP.s = IPS_IDLE;
                  IDSetNumber(&EqNP, nullptr);
                }
              });
  return true;
}

// ---- The hand pad ----------------------------------------------------------

ISwitchVectorProperty& TorvikTelescope::MotionProperty(HandPadAxis axis) {
  return axis == kNorthSouth ? MovementNSSP : MovementWESP;
}

std::string TorvikTelescope::HandPadOwnerName() {
  // The same text goes with press, keep-alive and release, which lets the driver match them to one
  // holder. All three must build it here.
  return std::string("INDI device ") + getDeviceName();
}

void TorvikTelescope::HandleMotionWrite(HandPadAxis axis, ISState* states, char* names[], int n) {
  ISwitchVectorProperty& property = MotionProperty(axis);
  // The switches as they would stand after this write: at most one on, the
  // last one a client switched on.
  std::array<bool, 2> on{property.sp[0].s == ISS_ON, property.sp[1].s == ISS_ON};
  for (int i = 0; i < n; ++i) {
    const ISwitch* element = IUFindSwitch(&property, names[i]);
    if (element == nullptr) continue;
    const auto index = static_cast<std::size_t>(element - property.sp);
    if (states[i] == ISS_ON) {
      on = {false, false};
      on[index] = true;
    } else {
      on[index] = false;
    }
  }
  if (on[0] || on[1]) {
    PressHandPad(axis, on[0] ? 0 : 1);
  } else {
    ReleaseHandPad(axis);
  }
}

// The base class's way in, leading to the same press and release as a client's switch. Index 0 is
// north and 1 is south, the order of the elements in the property.
bool TorvikTelescope::MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command) {
  if (command == MOTION_START) {
    PressHandPad(kNorthSouth, dir == DIRECTION_NORTH ? 0 : 1);
  } else {
    ReleaseHandPad(kNorthSouth);
  }
  return true;
}

// As `MoveNS`, with index 0 for west and 1 for east. `PressHandPad` depends on this order when it
// turns an index into a direction.
bool TorvikTelescope::MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command) {
  if (command == MOTION_START) {
    PressHandPad(kWestEast, dir == DIRECTION_WEST ? 0 : 1);
  } else {
    ReleaseHandPad(kWestEast);
  }
  return true;
}

// Stores the speed for later presses and sends a new press for a direction already held. False is
// returned only for an index outside 0 to 7; a refusal by the driver arrives later and turns the
// property to Alert.
bool TorvikTelescope::SetSlewRate(int index) {
  if (index < 0 || index >= static_cast<int>(kGuideSpeeds)) return false;
  slew_rate_ = index;
  // Held directions go on at the new speed: a press of one already held
  // changes the speed only.
  for (const HandPadAxis axis : {kNorthSouth, kWestEast}) {
    if (!held_[axis]) continue;
    const driver::GuideDirections direction = *held_[axis];
    PadCall(
        [direction, index, owner = HandPadOwnerName()](driver::Telescope& scope) {
          scope.HandPadPress(direction, static_cast<std::int16_t>(index), owner, kHandPadDeadManMs);
        },
        [this](Outcome<std::monostate> outcome) {
          if (!StillConnected(outcome) || outcome.ok()) return;
          SlewRateSP.s = IPS_ALERT;
          IDSetSwitch(&SlewRateSP, "%s", OneLine(outcome.error).c_str());
        });
  }
  return true;
}

// Records the direction before the driver has confirmed it, so that a quick release finds
// something to let go. The press then waits its turn in the pad queue behind earlier steps.
void TorvikTelescope::PressHandPad(HandPadAxis axis, int index) {
  if (!isConnected()) return;
  const driver::GuideDirections direction =
      axis == kNorthSouth
          ? (index == 0 ? driver::GuideDirections::guideNorth : driver::GuideDirections::guideSouth)
          : (index == 0 ? driver::GuideDirections::guideWest : driver::GuideDirections::guideEast);
  // Clients may repeat a write while a button is down. Repeats end here, and the keep-alive timer
  // does the holding.
  if (held_[axis] == direction) return;
  // The other way on the same axis is let go first.
  if (held_[axis]) ReleaseHandPad(axis);
  held_[axis] = direction;
  ISwitchVectorProperty& property = MotionProperty(axis);
  IUResetSwitch(&property);
  property.sp[index].s = ISS_ON;
  property.s = IPS_BUSY;
  IDSetSwitch(&property, nullptr);
  // A status reading taken before the press is now outdated and no longer changes `slewing_`.
  ++motion_serial_;
  const auto speed = static_cast<std::int16_t>(slew_rate_);
  PadCall(
      [direction, speed, owner = HandPadOwnerName()](driver::Telescope& scope) {
        scope.HandPadPress(direction, speed, owner, kHandPadDeadManMs);
      },
      [this, axis, direction](Outcome<std::monostate> outcome) {
        if (!StillConnected(outcome)) return;
        // The direction may have been released or reversed while the press was waiting. This reply
        // then concerns a motion nobody holds, and must neither start the timer nor clear the
        // newer direction.
        if (held_[axis] != direction) return;  // released meanwhile
        if (outcome.ok()) {
          // One timer serves both axes, because the keep-alive names the owner and not a
          // direction. The second axis pressed finds it running.
          if (keep_alive_timer_ < 0) {
            keep_alive_timer_ =
                IEAddTimer(kHandPadKeepAliveMs, &TorvikTelescope::OnHandPadKeepAlive, this);
          }
          return;
        }
        held_[axis].reset();
        ISwitchVectorProperty& refused = MotionProperty(axis);
        IUResetSwitch(&refused);
        refused.s = IPS_ALERT;
        IDSetSwitch(&refused, "%s", OneLine(outcome.error).c_str());
      });
}

// The switches are cleared even when nothing is held, so the client's display settles. The driver
// is called only for a direction recorded in `held_`, which is forgotten before the call so that a
// second release sends nothing.
void TorvikTelescope::ReleaseHandPad(HandPadAxis axis) {
  ISwitchVectorProperty& property = MotionProperty(axis);
  IUResetSwitch(&property);
  property.s = IPS_IDLE;
  IDSetSwitch(&property, nullptr);
  if (!held_[axis]) return;
  const driver::GuideDirections direction = *held_[axis];
  held_[axis].reset();
  PadCall([direction, owner = HandPadOwnerName()](
              driver::Telescope& scope) { scope.HandPadRelease(direction, owner); },
          [this, axis](Outcome<std::monostate> outcome) {
            if (!StillConnected(outcome) || outcome.ok()) return;
            ISwitchVectorProperty& failed = MotionProperty(axis);
            failed.s = IPS_ALERT;
            IDSetSwitch(&failed, "%s", OneLine(outcome.error).c_str());
          });
}

// Clears this side's record of the pad without calling the driver, for cases where the motion has
// ended or the session is gone. To stop a motion that is still running, use `ReleaseHandPad`.
void TorvikTelescope::ForgetHandPad(const std::string& why) {
  if (keep_alive_timer_ >= 0) IERmTimer(keep_alive_timer_);
  keep_alive_timer_ = -1;
  // Steps still waiting are dropped, so an old press cannot start after the stop.
  // `pad_step_running_` is left alone: a step already with the host clears it through
  // `RunNextPadCall` when it finishes.
  pad_steps_.clear();
  for (const HandPadAxis axis : {kNorthSouth, kWestEast}) {
    const bool was_held = held_[axis].has_value();
    held_[axis].reset();
    ISwitchVectorProperty& property = MotionProperty(axis);
    // An axis that was neither held nor shown Busy is left as it is, which keeps an Alert from an
    // earlier refusal visible.
    if (!was_held && property.s != IPS_BUSY) continue;
    IUResetSwitch(&property);
    property.s = IPS_IDLE;
    if (!isConnected()) continue;
    if (why.empty()) {
      IDSetSwitch(&property, nullptr);
    } else {
      IDSetSwitch(&property, "%s", why.c_str());
    }
  }
}

// A plain function, as libindi's timer needs, with the object passed as `self`. The timer fires
// once, so its number is forgotten first and a new one is started while a direction is held. When
// nothing is held the chain ends, and -1 lets the next press start it again.
void TorvikTelescope::OnHandPadKeepAlive(void* self) {
  auto& scope = *static_cast<TorvikTelescope*>(self);
  scope.keep_alive_timer_ = -1;
  if (!scope.held_[kNorthSouth] && !scope.held_[kWestEast]) return;
  scope.keep_alive_timer_ =
      IEAddTimer(kHandPadKeepAliveMs, &TorvikTelescope::OnHandPadKeepAlive, self);
  scope.PadCall([owner = scope.HandPadOwnerName()](
                    driver::Telescope& driver) { driver.HandPadKeepAlive(owner); },
                [&scope](Outcome<std::monostate> outcome) {
                  // A failure matters only while a direction is still held. If the user let go in
                  // the meantime, the pad was to stop anyway and no message is needed.
                  if (!scope.StillConnected(outcome) || outcome.ok()) return;
                  // Stopped by someone else: an abort, the dead-man, a shutdown.
                  if (!scope.held_[kNorthSouth] && !scope.held_[kWestEast]) return;
                  scope.ForgetHandPad("The hand pad stopped: " + OneLine(outcome.error));
                });
}

// Runs pad steps one after another in the order they were asked for. This keeps a release from
// overtaking its press, which would leave the mount moving after the button was let go.
void TorvikTelescope::PadCall(std::function<void(driver::Telescope&)> work,
                              std::function<void(Outcome<std::monostate>)> done) {
  pad_steps_.push_back({std::move(work), std::move(done)});
  if (!pad_step_running_) RunNextPadCall();
}

void TorvikTelescope::RunNextPadCall() {
  if (pad_steps_.empty()) {
    pad_step_running_ = false;
    return;
  }
  // Set while a step is with the host, and kept set while its completion runs. A completion that
  // asks for another step therefore only adds to the queue, and the call after `done` picks it up.
  pad_step_running_ = true;
  PadStep step = std::move(pad_steps_.front());
  pad_steps_.pop_front();
  host_->Call(std::move(step.work),
              [this, done = std::move(step.done)](Outcome<std::monostate> outcome) mutable {
                done(std::move(outcome));
                RunNextPadCall();
              });
}

// Raises the serial like the other motion commands. The switch stays Busy until the driver's call
// returns, and the outcome is then shown on the property.
void TorvikTelescope::FindHome() {
  ++motion_serial_;
  HomeSP.s = IPS_BUSY;
  IDSetSwitch(&HomeSP, "Finding home.");
  host_->Call([](driver::Telescope& scope) { scope.FindHome(); },
              [this](Outcome<std::monostate> outcome) {
                if (!StillConnected(outcome)) return;
                IUResetSwitch(&HomeSP);
                HomeSP.s = outcome.ok() ? IPS_OK : IPS_ALERT;
                if (outcome.ok()) {
                  IDSetSwitch(&HomeSP, "At home.");
                } else {
                  IDSetSwitch(&HomeSP, "%s", OneLine(outcome.error).c_str());
                }
              });
}

// ---- Guiding.

IPState TorvikTelescope::GuideNorth(uint32_t ms) {
  return Pulse(static_cast<int>(driver::GuideDirections::guideNorth), ms, AXIS_DE);
}

IPState TorvikTelescope::GuideSouth(uint32_t ms) {
  return Pulse(static_cast<int>(driver::GuideDirections::guideSouth), ms, AXIS_DE);
}

IPState TorvikTelescope::GuideEast(uint32_t ms) {
  return Pulse(static_cast<int>(driver::GuideDirections::guideEast), ms, AXIS_RA);
}

IPState TorvikTelescope::GuideWest(uint32_t ms) {
  return Pulse(static_cast<int>(driver::GuideDirections::guideWest), ms, AXIS_RA);
}

// Shared by the four directions; the axis says which pulse property shows the result. Busy tells
// libindi that the pulse is under way, and the completion ends it later, either through
// `GuideComplete` or with an Alert.
IPState TorvikTelescope::Pulse(int direction, uint32_t ms, INDI_EQ_AXIS axis) {
  if (!isConnected()) return IPS_ALERT;
  // The driver takes a signed 32-bit duration. A request of 3000000000 ms is cut to 2147483647,
  // where a plain cast would turn it negative.
  const auto duration = static_cast<std::int32_t>(
      std::min<uint32_t>(ms, static_cast<uint32_t>(std::numeric_limits<std::int32_t>::max())));
  // `CallInTurn` and not `Call`: pulses wait for one another, and `Abort` can drop those still
  // waiting through `CancelTurns`.
  host_->CallInTurn(
      [direction, duration](driver::Telescope& scope) {
        scope.PulseGuide(static_cast<driver::GuideDirections>(direction), duration);
      },
      [this, axis](Outcome<std::monostate> outcome) {
        if (!StillConnected(outcome)) return;
        if (outcome.ok()) {
          // No time is left on the pulse; libindi's own completion shows it Idle.
          INumberVectorProperty& property = axis == AXIS_DE ? GuideNSNP : GuideWENP;
          for (int i = 0; i < property.nnp; ++i) property.np[i].value = 0;
          GuideComplete(axis);
          return;
        }
        INumberVectorProperty& property = axis == AXIS_DE ? GuideNSNP : GuideWENP;
        property.s = IPS_ALERT;
        IDSetNumber(&property, "%s", OneLine(outcome.error).c_str());
      });
  return IPS_BUSY;
}

void TorvikTelescope::HandleGuideRateWrite(double values[], char* names[], int n) {
  // The controller has one guide speed for both axes. The element the
  // client changed chooses it (a client may send both, one as it was); if
  // both changed, W/E, the first, does.
  std::optional<double> multiple;
  // With both rates shown as 8, a write of W/E 8 and N/S 16 puts 8 here and 16 in `multiple`, so
  // 16 is sent.
  std::optional<double> unchanged;
  for (int i = 0; i < n; ++i) {
    const INumber* element = IUFindNumber(&GuideRateNP, names[i]);
    if (element == nullptr) continue;
    if (values[i] != element->value) {
      if (!multiple) multiple = values[i];
    } else if (!unchanged) {
      unchanged = values[i];
    }
  }
  // A write that repeats the shown rate is still sent, so the client gets a fresh answer. With no
  // known element in the write, both stay empty and it is refused.
  if (!multiple) multiple = unchanged;
  if (!multiple) {
    GuideRateNP.s = IPS_ALERT;
    IDSetNumber(&GuideRateNP, "A guide rate needs GUIDE_RATE_WE or GUIDE_RATE_NS.");
    return;
  }
  if (!GuideSpeedSettable()) {
    GuideRateNP.s = IPS_ALERT;
    IDSetNumber(&GuideRateNP, "This mount's guide speed cannot be set.");
    return;
  }
  // The driver's GuideRate setters choose the speed from degrees per second.
  SendGuideSpeed(*multiple * kSiderealDegPerS);
}

// The index comes from an element's place in `GuideSpeedS`, so it lies within the table. A switch
// and a typed rate then share the same path.
void TorvikTelescope::SetGuideRate(int index) {
  SendGuideSpeed(guide_speeds_[static_cast<std::size_t>(index)]);
}

// One speed is shown in two properties, so both turn Busy and both receive the outcome. The index
// is read back from the driver after setting, so clients see the speed it chose, which may differ
// from the number they typed.
void TorvikTelescope::SendGuideSpeed(double speed) {
  GuideSpeedSP.s = IPS_BUSY;
  IDSetSwitch(&GuideSpeedSP, nullptr);
  GuideRateNP.s = IPS_BUSY;
  IDSetNumber(&GuideRateNP, nullptr);
  host_->Call(
      [speed](driver::Telescope& scope) {
        scope.SetGuideRateDeclination(speed);
        // The setup keeps the guide rate in the profile; so does this.
        scope.SaveSettings();
        return static_cast<int>(scope.GetGuideRateIndex());
      },
      [this](Outcome<int> outcome) {
        if (!StillConnected(outcome)) return;
        if (!outcome.ok()) {
          GuideSpeedSP.s = IPS_ALERT;
          IDSetSwitch(&GuideSpeedSP, "%s", OneLine(outcome.error).c_str());
          GuideRateNP.s = IPS_ALERT;
          IDSetNumber(&GuideRateNP, "%s", OneLine(outcome.error).c_str());
          return;
        }
        PublishGuideRate(*outcome.value);
      });
}

// Shows the driver's index as a switch and as a rate. An index outside the table switches nothing
// on, shows a rate of 0 and sets both properties to Alert.
void TorvikTelescope::PublishGuideRate(int index) {
  IUResetSwitch(&GuideSpeedSP);
  const bool known = index >= 0 && static_cast<std::size_t>(index) < kGuideSpeeds;
  if (known) GuideSpeedS[index].s = ISS_ON;
  GuideSpeedSP.s = known ? IPS_OK : IPS_ALERT;
  IDSetSwitch(&GuideSpeedSP, nullptr);
  const double multiple =
      known ? guide_speeds_[static_cast<std::size_t>(index)] / kSiderealDegPerS : 0.0;
  // Rounded in the same way as the element names, so 7.99 shows as 8 beside "RATE_8X".
  // `HandleGuideRateWrite` compares a client's values with these, and whole numbers make an
  // unchanged rate compare equal.
  GuideRateN[0].value = std::round(multiple);
  GuideRateN[1].value = std::round(multiple);
  GuideRateNP.s = known ? IPS_OK : IPS_ALERT;
  IDSetNumber(&GuideRateNP, nullptr);
}

// ---- Site and clock.

void TorvikTelescope::HandleSiteWrite(double values[], char* names[], int n) {
  // Changing the site resets the controller, so a write does not apply it. It stores the wish in
  // `pending_site_`, asks the question and starts the time-out; `AnswerSiteQuestion` does the
  // rest.
  std::optional<double> latitude;
  std::optional<double> longitude;
  for (int i = 0; i < n; ++i) {
    if (Is(names[i], "LAT")) latitude = values[i];
    if (Is(names[i], "LONG")) longitude = values[i];
  }
  // The controller's site is shown again, until a change has been applied.
  LocationN[LOCATION_LATITUDE].value = site_latitude_;
  LocationN[LOCATION_LONGITUDE].value = LongitudeTo360(site_longitude_);
  LocationN[LOCATION_ELEVATION].value = 0;
  // A saved configuration brings a site back at start-up and at connecting;
  // that is no user's request, and the controller's site stands.
  if (isConfigLoading() || !isConnected()) {
    IDSetNumber(&LocationNP, nullptr);
    return;
  }
  // The latitude test is written as a negated range so that NaN, which fails both comparisons, is
  // refused too. Longitude needs only to be finite, as it is brought into range below.
  if (!latitude || !longitude || !(*latitude >= -90 && *latitude <= 90) ||
      !std::isfinite(*longitude)) {
    LocationNP.s = IPS_ALERT;
    IDSetNumber(&LocationNP, "A site needs LAT from -90 to 90 and LONG.");
    return;
  }
  // The controller holds whole minutes; what it cannot hold is no change.
  const PendingSite site{ToWholeMinutes(*latitude), ToWholeMinutes(LongitudeTo180(*longitude))};
  // The tolerance absorbs rounding in the arithmetic and is far below one minute, about 0.0167
  // degrees. Writing the present site also withdraws a question still open for another one.
  if (std::abs(site.latitude - site_latitude_) < 1e-9 &&
      std::abs(site.longitude - site_longitude_) < 1e-9) {
    EndSiteQuestion();
    LocationNP.s = IPS_OK;
    IDSetNumber(&LocationNP, nullptr);
    return;
  }
  pending_site_ = site;
  const int wait_ms = SiteQuestionMs();
  // A second write replaces the site waiting for an answer and starts the wait afresh. The old
  // timer must go, or it would end the new question too early.
  if (site_question_timer_ >= 0) IERmTimer(site_question_timer_);
  site_question_timer_ = IEAddTimer(wait_ms, &TorvikTelescope::OnSiteQuestionTimeOut, this);
  LocationNP.s = IPS_BUSY;
  IDSetNumber(&LocationNP,
              "The new site needs a reset of the hand controller: answer \"Reset Hand "
              "Controller\" (%s) on the %s tab within %s, or the site stays as it is.",
              kSiteResetProperty, SITE_TAB, SecondsText(wait_ms).c_str());
  IUResetSwitch(&SiteResetSP);
  SiteResetSP.s = IPS_BUSY;
  // Deleted before it is defined, so a question already on display from an earlier write is
  // replaced by the new one.
  deleteProperty(SiteResetSP.name);
  defineProperty(&SiteResetSP);
  IDSetSwitch(&SiteResetSP, "%s", kSiteQuestion);
}

void TorvikTelescope::OnSiteQuestionTimeOut(void* self) {
  auto& scope = *static_cast<TorvikTelescope*>(self);
  // The timer has fired, so its number is forgotten before `EndSiteQuestion`, which would
  // otherwise try to remove it.
  scope.site_question_timer_ = -1;
  if (!scope.pending_site_) return;
  scope.EndSiteQuestion();
  scope.LocationNP.s = IPS_IDLE;
  IDSetNumber(&scope.LocationNP,
              "The reset question had no answer within %s; the site is unchanged. Write the site "
              "again to be asked again.",
              SecondsText(SiteQuestionMs()).c_str());
}

// Used by each way a question can end: an answer, the time-out, a return to the present site and a
// disconnect. Without an open question it does nothing beyond clearing the timer, so callers need
// not check first.
void TorvikTelescope::EndSiteQuestion() {
  if (site_question_timer_ >= 0) IERmTimer(site_question_timer_);
  site_question_timer_ = -1;
  if (!pending_site_) return;
  pending_site_.reset();
  deleteProperty(SiteResetSP.name);
}

void TorvikTelescope::AnswerSiteQuestion(bool reset) {
  // An answer can arrive after the time-out has withdrawn the question. It must not reset the
  // controller, so only the switch's state is sent back.
  if (!pending_site_) {
    SiteResetSP.s = IPS_IDLE;
    IDSetSwitch(&SiteResetSP, nullptr);
    return;
  }
  // Copied out first, because `EndSiteQuestion` empties `pending_site_`.
  const PendingSite site = *pending_site_;
  EndSiteQuestion();
  if (!reset) {
    LocationNP.s = IPS_IDLE;
    IDSetNumber(&LocationNP, "%s", kSiteIgnored);
    return;
  }
  LocationNP.s = IPS_BUSY;
  IDSetNumber(&LocationNP, "Resetting the hand controller.");
  host_->Call(
      [site](driver::Telescope& scope) {
        SiteChange change;
        const std::string timezone = automation::CStr(automation::Variant(scope.SiteTimezone()));
        change.state = scope.ChangeSite(SetPlaceCommand(site.latitude, site.longitude, timezone));
        change.sent = change.state == kInitState;
        // Read back whether or not the site was sent, so that the property and `site_latitude_`
        // follow what the controller holds rather than what was asked for.
        change.latitude = scope.GetSiteLatitude();
        change.longitude = scope.GetSiteLongitude();
        return change;
      },
      [this](Outcome<SiteChange> outcome) {
        if (!StillConnected(outcome)) return;
        if (!outcome.ok()) {
          LocationNP.s = IPS_ALERT;
          IDSetNumber(&LocationNP, "%s", OneLine(outcome.error).c_str());
          return;
        }
        const SiteChange& change = *outcome.value;
        site_latitude_ = change.latitude;
        site_longitude_ = change.longitude;
        LocationN[LOCATION_LATITUDE].value = change.latitude;
        LocationN[LOCATION_LONGITUDE].value = LongitudeTo360(change.longitude);
        // The call succeeded but the controller did not report INIT. This is shown as a failure
        // with the reported state, and the values already filled in above are the ones read back.
        if (!change.sent) {
          LocationNP.s = IPS_ALERT;
          IDSetNumber(&LocationNP,
                      "The hand controller reports %s, not INIT, after the reset; the site was "
                      "not changed.",
                      change.state.c_str());
          return;
        }
        LocationNP.s = IPS_OK;
        IDSetNumber(&LocationNP,
                    "The hand controller was reset and has the new site. It waits in its INIT "
                    "state: proceed on the hand controller, or connect again.");
      });
}

// A time in a saved configuration is passed over, since it would set the clock to a moment long
// gone. Other writes must come during a session and parse as UTC before the driver is called. The
// time zone is read in the same call, so the offset shown is the controller's and not the
// client's.
void TorvikTelescope::HandleTimeWrite(const char* utc) {
  if (isConfigLoading()) return;
  if (!isConnected()) {
    TimeTP.s = IPS_ALERT;
    IDSetText(&TimeTP, "Connect first: the clock is the hand controller's.");
    return;
  }
  const std::optional<automation::Date> date =
      utc != nullptr ? ParseUtc(utc) : std::optional<automation::Date>();
  if (!date) {
    TimeTP.s = IPS_ALERT;
    IDSetText(&TimeTP, "Not a UTC time (YYYY-MM-DDTHH:MM:SS): %s", utc != nullptr ? utc : "");
    return;
  }
  TimeTP.s = IPS_BUSY;
  IDSetText(&TimeTP, nullptr);
  const automation::Date when = *date;
  host_->Call(
      [when](driver::Telescope& scope) {
        scope.SetUTCDate(when);
        return scope.SiteTimezone();
      },
      [this, when](Outcome<double> outcome) {
        if (!StillConnected(outcome)) return;
        if (!outcome.ok()) {
          TimeTP.s = IPS_ALERT;
          IDSetText(&TimeTP, "%s", OneLine(outcome.error).c_str());
          return;
        }
        const std::string text = FormatUtc(when);
        IUSaveText(&TimeT[0], text.c_str());
        IUSaveText(&TimeT[1], FormatOffset(*outcome.value).c_str());
        TimeTP.s = IPS_OK;
        // The offset is the controller's time zone, which belongs to the site.
        IDSetText(&TimeTP, "The hand controller's clock is set to %s UTC.", text.c_str());
      });
}

// ---- Connection options.

void TorvikTelescope::HandleAddressWrite(char* texts[], char* names[], int n) {
  // Starting from the present values lets a client send the port alone and keep the address. Both
  // are checked before either is stored, so a bad port cannot leave a new address with the old
  // port.
  std::string address = address_;
  std::string port_text = std::to_string(port_);
  for (int i = 0; i < n; ++i) {
    if (Is(names[i], "ADDRESS")) address = texts[i];
    if (Is(names[i], "PORT")) port_text = texts[i];
  }
  const std::optional<std::uint16_t> port = ParsePort(port_text);
  if (!driver::Telescope::IsValidIP(address) || !port) {
    AddressTP.s = IPS_ALERT;
    IDSetText(&AddressTP, "The hand controller needs an IPv4 address and a port from 1 to 65535.");
    return;
  }
  address_ = address;
  port_ = *port;
  IUSaveText(&AddressT[0], address_.c_str());
  IUSaveText(&AddressT[1], std::to_string(port_).c_str());
  AddressTP.s = IPS_OK;
  if (isConnected()) {
    IDSetText(&AddressTP, "The new address is used from the next connection.");
  } else {
    IDSetText(&AddressTP, nullptr);
  }
  StoreConnectionOptions();
}

void TorvikTelescope::HandlePollingWrite(double values[], char* names[], int n) {
  for (int i = 0; i < n; ++i) {
    if (!Is(names[i], "INTERVAL")) continue;
    const double tenths = std::round(values[i]);
    if (!(tenths >= 1 && tenths <= 60)) {
      PollingNP.s = IPS_ALERT;
      IDSetNumber(&PollingNP, "The polling interval is 1 to 60 tenths of a second.");
      return;
    }
    polling_interval_ = static_cast<std::int16_t>(tenths);
  }
  PollingN[0].value = polling_interval_;
  PollingNP.s = IPS_OK;
  if (isConnected()) {
    IDSetNumber(&PollingNP, "The new interval is used from the next connection.");
  } else {
    IDSetNumber(&PollingNP, nullptr);
  }
  StoreConnectionOptions();
}

// Keeps the options in two places: INDI's configuration, read by `ISGetProperties`, and the
// driver's profile. While a configuration is being loaded the first is skipped, as the values have
// just come from there, and the profile is still brought into line.
void TorvikTelescope::StoreConnectionOptions() {
  if (!isConfigLoading()) {
    saveConfig(true, kAddressProperty);
    saveConfig(true, kPollingProperty);
  }
  const ConnectionSettings settings{address_, port_, polling_interval_};
  host_->Call(
      [settings](driver::Telescope& scope) {
        platform::Profile profile;
        WriteConnectionSettings(profile, scope.Context().settings_subkey(), settings);
      },
      [this](Outcome<std::monostate> outcome) {
        // `StillConnected` is not asked, because the options may be changed without a connection.
        // A failed write leaves the new values in use here, and `StartConnect` writes them to the
        // profile again.
        if (!outcome.ok()) {
          LOGF_WARN("The connection options cannot be written to the profile: %s",
                    OneLine(outcome.error).c_str());
        }
      });
}

}  // namespace torvik::indi
