// The status poll: position, goto flag and state word from "getstatus",
// with altitude and azimuth derived from the site and the sidereal time.
#include <algorithm>
#include <cmath>

#include "automation/collection.hpp"
#include "automation/com_error.hpp"
#include "automation/runtime.hpp"
#include "diag/trace.hpp"
#include "driver/mount/astronomy_funcs.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "link/reply.hpp"
#include "platform/astro.hpp"

namespace torvik::driver {

void Telescope::PollMount() {
  if (PollCached(m_LastStatusPoll, m_StatusValid, "PollMount", m_StatusPoll)) return;
  try {
    ReadStatus();
  } catch (...) {
    FailPoll(m_StatusPoll);
    throw;
  }
  EndPoll(m_LastStatusPoll, m_StatusPoll);
}

void Telescope::ReadStatus() {
  // Motion commanded after this request was sent is not in its answer.
  const std::uint64_t motion_before_request = m_MotionSerial;
  const std::string body = SendCommand("getstatus", "");
  if (!body.empty()) {
    const std::string dec_text = link::GetField(body, "DEC");
    double declination = State().g_Util->DMSToDegrees(dec_text);
    diag::DebugLog(
        Diag(), "PollMount", "DEC",
        automation::Variant(automation::Variant(declination).ToString() + "(" + dec_text + ")"));
    if (declination >= 360) declination -= 360;
    // A position no mount can have is a reply that did not read, like an
    // RA without its "+" below: a declination of 4170 degrees must not
    // reach a client as a position. The values before it stand.
    if (!(declination >= -90 && declination <= 90)) throw automation::RuntimeError(5);
    m_Declination = declination;

    const std::string ra_text = link::GetField(body, "RA");
    const std::size_t plus = ra_text.find('+');
    // An "RA" without "+" is an invalid argument, as the position of the
    // minutes cannot be told.
    if (plus == std::string::npos) throw automation::RuntimeError(5);
    double right_ascension =
        automation::Val(ra_text.substr(0, plus)) + automation::Val(ra_text.substr(plus + 1)) / 60;
    diag::DebugLog(
        Diag(), "PollMount", "RA",
        automation::Variant(automation::Variant(right_ascension).ToString() + "(" + ra_text + ")"));
    if (right_ascension >= 24) right_ascension -= 24;
    if (!(right_ascension >= 0 && right_ascension < 24)) throw automation::RuntimeError(5);
    m_RightAscension = right_ascension;

    const double latitude = GetSiteLatitude();
    const double lst = SiderealTime();
    const double hour_angle = lst - m_RightAscension;
    double altitude = 0;
    double azimuth = 0;
    platform::hadec_aa(mount::DegreesToRadians(latitude), mount::HoursToRadians(hour_angle),
                       mount::DegreesToRadians(m_Declination), altitude, azimuth);
    m_Altitude = mount::RadiansToDegrees(altitude);
    // The conversion can land a hair outside [0, 360), 360.00000000000006
    // at hour angle 12 h; an azimuth of 360 is north, 0.
    m_Azimuth = std::fmod(mount::RadiansToDegrees(azimuth), 360.0);
    if (m_Azimuth < 0) m_Azimuth += 360.0;
    if (m_Azimuth >= 360.0) m_Azimuth = 0.0;
    m_Goto = link::GetFlag(body, "GOTO");
    m_MountState = link::GetField(body, "STATE");
    m_StatusValid = true;
    m_StatusSerial = std::max(m_StatusSerial, motion_before_request);
    // INIT without a reset of ours: the controller restarted, and knows
    // nothing of the "start" it was sent. It is connected again at once.
    if (m_MountState != "INIT") {
      m_SeenWorking = true;
    } else if (m_SeenWorking && !m_ResetSent && m_Connected && m_ConnectionWanted &&
               !m_Reconnecting) {
      BeginOutage("the hand controller restarted: its state is INIT", true);
    }
  } else if (!m_StatusValid) {
    m_Connected = false;
  }
}

// What a read would answer from the cache, mirrored: the positions while
// the status stands (and the trace is off, as a cached read writes a line),
// Slewing when reading it would change nothing, and what the members hold.
std::vector<automation::StandingAnswer> Telescope::StandingAnswers() const {
  using automation::Variant;
  std::vector<automation::StandingAnswer> answers;
  answers.reserve(12);
  answers.push_back({"Connected", Variant(m_Connected), std::nullopt});
  answers.push_back({"IsPulseGuiding", Variant(IsPulseGuiding()), std::nullopt});
  answers.push_back({"AtHome", Variant(m_AtHome), std::nullopt});
  answers.push_back({"AtPark", Variant(false), std::nullopt});
  answers.push_back({"IPAddress", Variant(m_IPAddress), std::nullopt});
  answers.push_back({"PollingInterval", Variant(m_PollingInterval), std::nullopt});
  answers.push_back({"SlewSettleTime", Variant(m_SlewSettleTime), std::nullopt});
  answers.push_back({"GuideRateDeclination", Variant(GetGuideSpeed()), std::nullopt});
  answers.push_back({"GuideRateRightAscension", Variant(GetGuideSpeed()), std::nullopt});
  const bool busy = m_PollBusy && m_PollBusyCall == kPollLeftBusy;
  const std::optional<double> stands_until = CacheStandsUntil(m_LastStatusPoll, m_StatusValid);
  if (TraceOn() || busy || !stands_until) return answers;
  const auto until = static_cast<std::int64_t>(*stands_until);
  answers.push_back({"RightAscension", Variant(m_RightAscension), until});
  answers.push_back({"Declination", Variant(m_Declination), until});
  answers.push_back({"Altitude", Variant(m_Altitude), until});
  answers.push_back({"Azimuth", Variant(m_Azimuth), until});
  if (m_Connected) {
    const bool commanded = m_StatusSerial < m_MotionSerial;
    if (commanded || m_Goto || !m_MotionUnfinished) {
      answers.push_back({"Slewing", Variant(commanded || m_Goto || m_HandPad != nullptr), until});
    }
  }
  return answers;
}

double Telescope::RightAscension() {
  PollMount();
  return m_RightAscension;
}

double Telescope::Declination() {
  PollMount();
  return m_Declination;
}

double Telescope::Altitude() {
  PollMount();
  return m_Altitude;
}

double Telescope::Azimuth() {
  PollMount();
  return m_Azimuth;
}

// The hand pad moves the mount too: a client that waits for Slewing to
// end before it images must wait for the pad as for a goto.
bool Telescope::Slewing() {
  CheckConnected();
  PollMount();
  return SlewingFromStatus() || m_HandPad != nullptr;
}

bool Telescope::SlewingFromStatus() {
  // A slew just commanded is under way until the controller says otherwise;
  // a status from before the command cannot tell.
  if (m_StatusSerial < m_MotionSerial) return true;
  // The motion this object commanded has been seen to end: a shutdown has
  // nothing left to stop.
  if (!m_Goto) m_MotionUnfinished = false;
  return m_Goto;
}

std::shared_ptr<automation::Collection> Telescope::OperationalState() {
  using automation::Variant;
  CheckConnected();
  auto state = std::make_shared<automation::Collection>();
  // With soft errors on, the box has been shown and nothing can be read.
  if (!m_Connected) return state;
  state->Add(Variant(m_AtHome), std::string("AtHome"));
  state->Add(Variant(AtPark()), std::string("AtPark"));
  state->Add(Variant(m_PulseGuiding), std::string("IsPulseGuiding"));
  state->Add(Variant(GetTracking()), std::string("Tracking"));
  // The status poll reads the clock for the sidereal time; only a status
  // answered from the cache leaves the clock to read on its own, and then
  // from its cache too where it stands.
  const double clock_before = m_LastTimePoll;
  try {
    PollMount();
  } catch (const automation::ComError&) {
    // A request that failed outright has disconnected the mount: that is
    // raised, as each property would raise it. A reply that did not read
    // only leaves out the values it would have given.
    if (!m_Connected) throw;
    return state;
  }
  state->Add(Variant(m_RightAscension), std::string("RightAscension"));
  state->Add(Variant(m_Declination), std::string("Declination"));
  state->Add(Variant(m_Altitude), std::string("Altitude"));
  state->Add(Variant(m_Azimuth), std::string("Azimuth"));
  state->Add(Variant(SlewingFromStatus() || m_HandPad != nullptr), std::string("Slewing"));
  try {
    if (m_LastTimePoll == clock_before || !m_TimeValid) PollTime();
    if (!m_TimeValid) return state;
    const automation::Date utc{m_UTCDate};
    const double lst = SiderealTimeAt(utc);
    state->Add(Variant(utc), std::string("UTCDate"));
    state->Add(Variant(lst), std::string("SiderealTime"));
    state->Add(Variant(static_cast<std::int32_t>(SideOfPierAt(lst))), std::string("SideOfPier"));
  } catch (const automation::ComError&) {
    if (!m_Connected) throw;
  }
  return state;
}

std::string Telescope::MountState() {
  PollMount();
  return m_MountState;
}

}  // namespace torvik::driver
