// Targets, slews, syncs, abort and homing, and the side of the pier. The
// driver learns that a slew or homing run has ended only from Slewing; the
// answers to the motion commands are not examined.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/process_state.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {
namespace {

// The side for an hour angle brought into (-12, +12] hours: an object two
// hours west of the meridian is west whether the sidereal time has wrapped
// past 0 h or not.
PierSides SideForHourAngle(double hour_angle) {
  double reduced = std::remainder(hour_angle, 24.0);
  if (reduced <= -12.0) reduced += 24.0;
  return reduced >= 0.0 ? PierSides::pierEast : PierSides::pierWest;
}

}  // namespace

// A motion member and the members it calls form one command; the scope
// marks its outermost entry, where the command's stop is still unsent.
class Telescope::MotionCommand {
 public:
  explicit MotionCommand(Telescope& t) : t_(t) {
    if (t_.m_MotionCommandDepth++ == 0) t_.m_StopSentInCommand = false;
  }
  ~MotionCommand() { --t_.m_MotionCommandDepth; }
  MotionCommand(const MotionCommand&) = delete;
  MotionCommand& operator=(const MotionCommand&) = delete;

 private:
  Telescope& t_;
};

// Slewing reads true from a goto until a status from after it is read, so
// every check of one command could find the same slew running; one stop
// ends it, and the controller is told so once per command.
void Telescope::StopIfSlewing() {
  if (m_StopSentInCommand) return;
  if (!Slewing()) return;
  AbortSlew();
  m_StopSentInCommand = true;
}

std::string Telescope::CoordinateText() {
  const std::string ra = Process().g_Util->HoursToHM(GetTargetRightAscension(), "+", "", 1);
  const std::string dec = Process().g_Util->DegreesToDM(GetTargetDeclination(), "+", "", 1);
  return "RA=" + ra + "&DEC=" + dec;
}

void Telescope::SlewToCoordinatesAsync(double RightAscension, double Declination) {
  const MotionCommand command(*this);
  if (m_ShuttingDown) {
    diag::RaiseShuttingDown(diag::member_text::SlewToCoordinates);
    return;
  }
  SetTargetRightAscension(RightAscension);
  SetTargetDeclination(Declination);
  StopIfSlewing();
  m_AtHome = false;
  const PierSides destination = DestinationSideOfPier(GetTargetRightAscension(), 0.0);
  SendMotionCommand("gotoradec?" + CoordinateText());
  m_GotoSide = destination;
  ++m_MotionSerial;
  m_MotionUnfinished = true;
  // The status from before the command no longer tells where the mount is.
  EndStatusCache();
}

void Telescope::SlewToCoordinates(double RightAscension, double Declination) {
  SlewToCoordinatesAsync(RightAscension, Declination);
  // Other clients' calls run in the wait, as they always could here; a
  // shutdown ends the wait (its stop has gone out by then).
  while (Slewing()) {
    Process().g_Util->WaitForMilliseconds(200);
    if (GiveUpForShutdown(diag::member_text::SlewToCoordinates)) return;
  }
}

bool Telescope::GiveUpForShutdown(std::string_view member_text) {
  if (!m_ShuttingDown) return false;
  diag::RaiseShuttingDown(member_text);
  return true;
}

void Telescope::SlewToTargetAsync() {
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SlewToCoordinatesAsync(ra, dec);
}

void Telescope::SlewToTarget() {
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SlewToCoordinates(ra, dec);
}

void Telescope::SyncToCoordinates(double RightAscension, double Declination) {
  const MotionCommand command(*this);
  SetTargetRightAscension(RightAscension);
  SetTargetDeclination(Declination);
  StopIfSlewing();
  m_AtHome = false;
  SendMotionCommand("align?" + CoordinateText());
  // The controller now reports the synced position; the next read asks it.
  EndStatusCache();
}

void Telescope::SyncToTarget() {
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SyncToCoordinates(ra, dec);
}

// The reply is not examined: the status poll reports what the mount did.
// An abort ends every guide pulse too, whoever started it: a pulse is
// motion like a slew, and AbortSlew is the one stop a client has. Both
// stops go out even when the first fails.
void Telescope::AbortSlew() {
  ++m_AbortSerial;
  std::exception_ptr failure;
  try {
    SendMotionCommand("stop");
    m_MotionUnfinished = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!m_Pulses.empty()) {
    try {
      EndPulses(false);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> Telescope::Shutdown() {
  m_ShuttingDown = true;
  // A homing run let go now is not at home.
  ++m_AbortSerial;
  std::vector<std::string> sent;
  if (!m_Connected) return sent;
  std::exception_ptr failure;
  if (m_MotionUnfinished) {
    sent.emplace_back("stop");
    try {
      SendMotionCommand("stop");
      m_MotionUnfinished = false;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  try {
    for (const std::string& word : EndPulses(true)) sent.push_back("move?" + word + "=0");
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return sent;
}

void Telescope::FindHome() {
  if (GiveUpForShutdown(diag::member_text::FindHome)) return;
  SendMotionCommand("home?home");
  ++m_MotionSerial;
  m_MotionUnfinished = true;
  EndStatusCache();
  const std::uint64_t motion = m_MotionSerial;
  const std::uint64_t aborts = m_AbortSerial;
  // Other clients' calls run in these waits, so that a homing run of half
  // a minute does not freeze every other program on the mount.
  do {
    Process().g_Util->WaitForMilliseconds(200);
    if (GiveUpForShutdown(diag::member_text::FindHome)) return;
  } while (Slewing());
  // A slew or a sync let in meanwhile chose its own side and ended the
  // homing run somewhere else than home; an abort ended it short.
  if (m_MotionSerial == motion) {
    m_GotoSide.reset();
    if (m_AbortSerial == aborts) m_AtHome = true;
  }
}

double Telescope::GetTargetRightAscension() {
  CheckConnected();
  if (m_TargetRightAscensionSet) return m_TargetRightAscension;
  diag::RaiseValueNotSet(diag::member_text::TargetRightAscensionGet);
  return 0.0;
}

void Telescope::SetTargetRightAscension(double value) {
  const MotionCommand command(*this);
  if (!(value >= 0 && value < 24)) {
    diag::RaiseInvalidValue(diag::member_text::TargetRightAscensionLet,
                            automation::Variant(value).ToString());
  }
  StopIfSlewing();
  m_TargetRightAscension = value;
  m_TargetRightAscensionSet = true;
}

double Telescope::GetTargetDeclination() {
  CheckConnected();
  if (m_TargetDeclinationSet) return m_TargetDeclination;
  diag::RaiseValueNotSet(diag::member_text::TargetDeclinationGet);
  return 0.0;
}

void Telescope::SetTargetDeclination(double value) {
  const MotionCommand command(*this);
  if (!(value >= -90 && value <= 90)) {
    diag::RaiseInvalidValue(diag::member_text::TargetDeclinationLet,
                            automation::Variant(value).ToString());
  }
  StopIfSlewing();
  m_TargetDeclination = value;
  m_TargetDeclinationSet = true;
}

void Telescope::SetSlewSettleTime(std::int16_t value) {
  if (value < 0 || value > 100) {
    diag::RaiseInvalidValue(diag::member_text::SlewSettleTimeLet, std::to_string(value));
  }
  m_SlewSettleTime = value;
}

// A German mount changes sides only by a flip, which only a goto makes:
// tracking across the meridian keeps the side the last goto chose. After
// homing, or before any goto since connecting, the hour angle tells.
PierSides Telescope::GetSideOfPier() {
  const double lst = SiderealTime();
  const double ra = RightAscension();
  if (m_GotoSide) return *m_GotoSide;
  return SideForHourAngle(lst - ra);
}

PierSides Telescope::DestinationSideOfPier(double RightAscension, double) {
  return SideForHourAngle(SiderealTime() - RightAscension);
}

}  // namespace torvik::driver
