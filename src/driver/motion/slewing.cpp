// Targets, slews, syncs, abort and homing, and the side of the pier. The
// driver learns that a slew or homing run has ended only from Slewing; the
// answers to the motion commands are not examined.
#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/process_state.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {
std::string Telescope::CoordinateText() {
  const std::string ra = Process().g_Util->HoursToHM(GetTargetRightAscension(), "+", "", 1);
  const std::string dec = Process().g_Util->DegreesToDM(GetTargetDeclination(), "+", "", 1);
  return "RA=" + ra + "&DEC=" + dec;
}

void Telescope::SlewToCoordinatesAsync(double RightAscension, double Declination) {
  SetTargetRightAscension(RightAscension);
  SetTargetDeclination(Declination);
  if (Slewing()) AbortSlew();
  m_AtHome = false;
  SendCommand("gotoradec?" + CoordinateText(), "");
  ++m_MotionSerial;
  // The status from before the command stands for one more interval; only
  // Slewing looks past it.
  m_LastStatusPoll = NowMs();
}

void Telescope::SlewToCoordinates(double RightAscension, double Declination) {
  SlewToCoordinatesAsync(RightAscension, Declination);
  while (Slewing()) {
    Process().g_Util->WaitForMilliseconds(200);
    // Other clients' calls may run here, as they always could in this wait.
    Process().g_Util->DoEvents();
  }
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
  SetTargetRightAscension(RightAscension);
  SetTargetDeclination(Declination);
  if (Slewing()) AbortSlew();
  m_AtHome = false;
  SendCommand("align?" + CoordinateText(), "");
}

void Telescope::SyncToTarget() {
  const double ra = GetTargetRightAscension();
  const double dec = GetTargetDeclination();
  SyncToCoordinates(ra, dec);
}

// The reply is not examined: the status poll reports what the mount did.
void Telescope::AbortSlew() {
  SendCommand("stop", "");
}

void Telescope::FindHome() {
  SendCommand("home?home", "");
  ++m_MotionSerial;
  do {
    Process().g_Util->WaitForMilliseconds(200);
  } while (Slewing());
  m_AtHome = true;
}

double Telescope::GetTargetRightAscension() {
  CheckConnected();
  if (m_TargetRightAscensionSet) return m_TargetRightAscension;
  diag::RaiseValueNotSet(diag::member_text::TargetRightAscensionGet);
  return 0.0;
}

void Telescope::SetTargetRightAscension(double value) {
  if (!(value >= 0 && value < 24)) {
    diag::RaiseInvalidValue(diag::member_text::TargetRightAscensionLet,
                            automation::Variant(value).ToString());
  }
  if (Slewing()) AbortSlew();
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
  if (!(value >= -90 && value <= 90)) {
    diag::RaiseInvalidValue(diag::member_text::TargetDeclinationLet,
                            automation::Variant(value).ToString());
  }
  if (Slewing()) AbortSlew();
  m_TargetDeclination = value;
  m_TargetDeclinationSet = true;
}

void Telescope::SetSlewSettleTime(std::int16_t value) {
  if (value < 0 || value > 100) {
    diag::RaiseInvalidValue(diag::member_text::SlewSettleTimeLet, std::to_string(value));
  }
  m_SlewSettleTime = value;
}

PierSides Telescope::GetSideOfPier() {
  const double lst = SiderealTime();
  const double ra = RightAscension();
  // The difference is used as it is, not brought into -12 to +12 hours.
  return lst - ra >= 0.0 ? PierSides::pierEast : PierSides::pierWest;
}

PierSides Telescope::DestinationSideOfPier(double RightAscension, double) {
  return SiderealTime() - RightAscension >= 0.0 ? PierSides::pierEast : PierSides::pierWest;
}

}  // namespace torvik::driver
