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
#include "driver/motion/motion_command.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "link/request.hpp"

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

bool Telescope::CancelledByAbort(const MotionCommand& call) const {
  return m_ClientAborts != call.client_aborts;
}

// Slewing reads true from a goto until a status from after it is read, so
// every check of one command could find the same slew running; one stop
// ends it, and the controller is told so once per command.
void Telescope::StopIfSlewing(MotionCommand& call) {
  if (call.stop_sent) return;
  // The hand pad's motion is not a goto's: only its own stops end it.
  CheckConnected();
  PollMount();
  if (!SlewingFromStatus()) return;
  SendStop();
  call.stop_sent = true;
}

std::string Telescope::CoordinateText(double right_ascension, double declination) {
  CheckConnected();
  const std::string ra = State().g_Util->HoursToHM(right_ascension, "+", "", 1);
  CheckConnected();
  const std::string dec = State().g_Util->DegreesToDM(declination, "+", "", 1);
  return "RA=" + ra + "&DEC=" + dec;
}

void Telescope::SlewToCoordinatesAsync(double RightAscension, double Declination) {
  if (RefusedForHandPad(diag::member_text::SlewToCoordinatesAsync)) return;
  MotionCommand command(*this);
  SlewAsync(RightAscension, Declination, command);
}

// The goto is built from this call's own coordinates: the targets are
// shared by every client, and another call may set them at any wait here.
void Telescope::SlewAsync(double right_ascension, double declination, MotionCommand& call) {
  if (m_ShuttingDown) {
    diag::RaiseShuttingDown(Diag(), diag::member_text::SlewToCoordinates);
    return;
  }
  StoreTargetRightAscension(right_ascension, call);
  StoreTargetDeclination(declination, call);
  StopIfSlewing(call);
  m_AtHome = false;
  const PierSides destination = DestinationSideOfPier(right_ascension, 0.0);
  const std::string goto_command = "gotoradec?" + CoordinateText(right_ascension, declination);
  // Unfinished from the moment it may have gone out: a shutdown while its
  // answer is on the way must stop it.
  m_MotionUnfinished = true;
  SendMotionCommand(goto_command, &call);
  m_GotoSide = destination;
  ++m_MotionSerial;
  // The status from before the command no longer tells where the mount is.
  EndStatusCache();
}

void Telescope::SlewToCoordinates(double RightAscension, double Declination) {
  if (RefusedForHandPad(diag::member_text::SlewToCoordinates)) return;
  SlewToCoordinatesAsync(RightAscension, Declination);
  // Other clients' calls go on during the wait; a shutdown ends it (its
  // stop has gone out by then).
  while (Slewing()) {
    State().g_Util->WaitForMilliseconds(200);
    if (GiveUpForShutdown(diag::member_text::SlewToCoordinates)) return;
  }
}

bool Telescope::GiveUpForShutdown(std::string_view member_text) {
  if (!m_ShuttingDown) return false;
  diag::RaiseShuttingDown(Diag(), member_text);
  return true;
}

void Telescope::SlewToTargetAsync() {
  if (RefusedForHandPad(diag::member_text::SlewToTargetAsync)) return;
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SlewToCoordinatesAsync(ra, dec);
}

void Telescope::SlewToTarget() {
  if (RefusedForHandPad(diag::member_text::SlewToTarget)) return;
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SlewToCoordinates(ra, dec);
}

void Telescope::SyncToCoordinates(double RightAscension, double Declination) {
  // A sync while the pad moves the mount would fix a position already left.
  if (RefusedForHandPad(diag::member_text::SyncToCoordinates)) return;
  MotionCommand command(*this);
  StoreTargetRightAscension(RightAscension, command);
  StoreTargetDeclination(Declination, command);
  StopIfSlewing(command);
  m_AtHome = false;
  // The call's own coordinates, as for a goto: a sync to another client's
  // would ruin the pointing.
  SendMotionCommand("align?" + CoordinateText(RightAscension, Declination), &command);
  // The controller now reports the synced position; the next read asks it.
  EndStatusCache();
}

void Telescope::SyncToTarget() {
  if (RefusedForHandPad(diag::member_text::SyncToTarget)) return;
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SyncToCoordinates(ra, dec);
}

// The reply is not examined: the status poll reports what the mount did.
// An abort ends every guide pulse and the hand pad too, whoever started
// them: they are motion like a slew, and AbortSlew is the one stop a
// client has. Every stop goes out even when the first fails. It goes ahead of every request
// waiting for the link, and the motion other calls asked for before it is
// called off, so the mount stops and stays stopped.
void Telescope::AbortSlew() {
  ++m_ClientAborts;
  Link().CancelWaitingMotion(diag::ErrControllerRefused,
                             "an abort (AbortSlew) came after it was asked for");
  std::exception_ptr failure;
  try {
    SendStop();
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
  if (m_HandPad) {
    try {
      EndHandPad(m_HandPad);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void Telescope::SendStop() {
  ++m_AbortSerial;
  SendMotionCommand("stop");
  m_MotionUnfinished = false;
}

std::vector<std::string> Telescope::Shutdown() {
  m_ShuttingDown = true;
  // A homing run let go now is not at home.
  ++m_AbortSerial;
  std::vector<std::string> sent;
  // A failed poll may have dropped the connection while clients still
  // hold it; the mount is moving all the same, and this is its last stop.
  if (!m_Connected && !m_ConnectionWanted) return sent;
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
  if (m_HandPad) {
    try {
      for (std::string& stop : EndHandPad(m_HandPad)) sent.push_back(std::move(stop));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return sent;
}

void Telescope::FindHome() {
  if (GiveUpForShutdown(diag::member_text::FindHome)) return;
  if (RefusedForHandPad(diag::member_text::FindHome)) return;
  const MotionCommand command(*this);
  m_MotionUnfinished = true;
  SendMotionCommand("home?home", &command);
  ++m_MotionSerial;
  EndStatusCache();
  const std::uint64_t motion = m_MotionSerial;
  const std::uint64_t aborts = m_AbortSerial;
  // Other clients' calls go on during these waits, so that a homing run of
  // half a minute does not freeze every other program on the mount.
  do {
    State().g_Util->WaitForMilliseconds(200);
    if (GiveUpForShutdown(diag::member_text::FindHome)) return;
  } while (Slewing());
  // A slew or a sync meanwhile chose its own side and ended the homing run
  // somewhere else than home; a stop ended it short.
  if (m_MotionSerial == motion) {
    m_GotoSide.reset();
    if (m_AbortSerial == aborts) m_AtHome = true;
  }
}

double Telescope::GetTargetRightAscension() {
  CheckConnected();
  if (m_TargetRightAscensionSet) return m_TargetRightAscension;
  diag::RaiseValueNotSet(Diag(), diag::member_text::TargetRightAscensionGet);
  return 0.0;
}

void Telescope::SetTargetRightAscension(double value) {
  MotionCommand command(*this);
  StoreTargetRightAscension(value, command);
}

void Telescope::StoreTargetRightAscension(double value, MotionCommand& call) {
  if (!(value >= 0 && value < 24)) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::TargetRightAscensionLet,
                            automation::Variant(value).ToString());
  }
  StopIfSlewing(call);
  m_TargetRightAscension = value;
  m_TargetRightAscensionSet = true;
}

double Telescope::GetTargetDeclination() {
  CheckConnected();
  if (m_TargetDeclinationSet) return m_TargetDeclination;
  diag::RaiseValueNotSet(Diag(), diag::member_text::TargetDeclinationGet);
  return 0.0;
}

void Telescope::SetTargetDeclination(double value) {
  MotionCommand command(*this);
  StoreTargetDeclination(value, command);
}

void Telescope::StoreTargetDeclination(double value, MotionCommand& call) {
  if (!(value >= -90 && value <= 90)) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::TargetDeclinationLet,
                            automation::Variant(value).ToString());
  }
  StopIfSlewing(call);
  m_TargetDeclination = value;
  m_TargetDeclinationSet = true;
}

void Telescope::SetSlewSettleTime(std::int16_t value) {
  if (value < 0 || value > 100) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::SlewSettleTimeLet, std::to_string(value));
  }
  m_SlewSettleTime = value;
}

// A German mount changes sides only by a flip, which only a goto makes:
// tracking across the meridian keeps the side the last goto chose. After
// homing, or before any goto since connecting, the hour angle tells.
PierSides Telescope::GetSideOfPier() {
  const double lst = SiderealTime();
  RightAscension();
  return SideOfPierAt(lst);
}

PierSides Telescope::SideOfPierAt(double sidereal_time) const {
  if (m_GotoSide) return *m_GotoSide;
  return SideForHourAngle(sidereal_time - m_RightAscension);
}

PierSides Telescope::DestinationSideOfPier(double RightAscension, double) {
  return SideForHourAngle(SiderealTime() - RightAscension);
}

}  // namespace torvik::driver
