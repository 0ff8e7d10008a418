// Creation, connection and termination of a Telescope object.
#include "driver/telescope.hpp"

#include <unistd.h>

#include <filesystem>

#include "automation/com_error.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "link/inet_form.hpp"
#include "platform/apartment.hpp"
#include "platform/objects.hpp"
#include "platform/user_interface.hpp"

namespace torvik::driver {
namespace {

using automation::ComError;

constexpr std::int32_t kModuleNotFound = automation::HResult(0x8007007Eu);

// Where the driver's own module lives; the astronomy support is named
// after it, as a library beside the driver would be.
std::filesystem::path ModuleFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

// The boxes for a platform object that could not be created; false when
// the error is none of the two they are for.
bool ShowHelperBox(MountContext& context, const ComError& error, std::string_view helper,
                   std::string_view advice) {
  std::string title;
  std::string first;
  if (error.hresult() == kModuleNotFound) {
    title = std::string(helper) + " not found";
    first = std::string(helper) + ".DLL was not found.";
  } else if (error.hresult() == automation::kRtCantCreateObject) {
    title = std::string(helper) + " not registered";
    first = std::string(helper) + ".DLL not registered.";
  } else {
    return false;
  }
  context.diag().Boxes().MessageBox({
      .text = first + "\r\n\r\n" + std::string(advice) + context.state().g_PlatformWebAddress + ".",
      .title = title,
      .buttons = platform::MsgBoxButtons::Ok,
      .icon = platform::MsgBoxIcon::Error,
  });
  return true;
}

}  // namespace

Telescope::Telescope() : Telescope(MountContext::Default()) {}

Telescope::Telescope(std::shared_ptr<MountContext> context) : m_Context(std::move(context)) {
  Create();
}

diag::Diagnostics& Telescope::Diag() const {
  return m_Context->diag();
}

link::Link& Telescope::Link() const {
  return m_Context->link();
}

ContextState& Telescope::State() const {
  return m_Context->state();
}

void Telescope::Create() {
  try {
    State().g_Util = platform::CreateUtil();
  } catch (const ComError& e) {
    if (!ShowHelperBox(*m_Context, e, "Helper",
                       "You may need to reinstall the ASCOM Platform or download the latest "
                       "version from ")) {
      diag::ShowErrorBox(Diag(), e);
    }
    return;
  }
  try {
    State().g_Util2 = platform::CreateUtil2();
  } catch (const ComError& e) {
    if (!ShowHelperBox(*m_Context, e, "Helper2",
                       "This driver requires a minimum of ASCOM Platform version 4.0. You may "
                       "need to reinstall the ASCOM Platform or download the latest version "
                       "from ")) {
      diag::ShowErrorBox(Diag(), e);
    }
    return;
  }
  try {
    // The support is linked in; the path only names it.
    State().g_Util->LoadLibrary((ModuleFolder() / "astro32.dll").string());
  } catch (...) {
    m_Connected = false;
    // With soft errors off this fails the creation itself.
    diag::RaiseError(Diag(), diag::ErrAstroLibrary, diag::ErrorSource, diag::MsgAstroLibrary);
    return;
  }
  try {
    State().g_Profile = platform::CreateProfile();
    State().g_Profile->SetDeviceType("Telescope");
    State().g_Profile->Register(kProgId, kDescription);
    if (const auto damage = State().g_Profile->Damage()) {
      // Nothing is written to a damaged file, so the user's settings are
      // not lost; but the driver runs on its defaults until it is mended,
      // and the user must hear where the damage is.
      Diag().Boxes().MessageBox({
          .text = "Your settings could not be read: " + damage->Describe() +
                  ".\r\n\r\nThe driver runs on its default settings and writes nothing to the "
                  "file until it is mended or removed.",
          .title = "Torvik settings damaged",
          .buttons = platform::MsgBoxButtons::Ok,
          .icon = platform::MsgBoxIcon::Exclamation,
      });
    }

    m_Connected = false;
    m_Declination = m_RightAscension = m_Azimuth = m_Altitude = 0;
    m_TargetDeclination = m_TargetRightAscension = 0;
    m_TargetRightAscensionSet = m_TargetDeclinationSet = false;

    if (!m_TrackingRates) m_TrackingRates = std::make_shared<automation::Collection>();
    m_TrackingRates->Add(automation::Variant(std::int32_t{0}));

    m_StatusValid = false;
    m_PlaceValid = false;
    m_SlewSettleTime = 5;
    m_PollingInterval = 5;
    m_IPAddress = std::string(kDefaultIPAddress);

    LoadSettings();
    Link().Form();
  } catch (const ComError& e) {
    diag::ShowErrorBox(Diag(), e);
  } catch (const std::exception& e) {
    diag::ShowErrorBox(Diag(), ComError(automation::RuntimeHResult(51), "Torvik", e.what()));
  }
}

Telescope::~Telescope() {
  try {
    // The driver going is a shutdown for the motion it started: nothing
    // else would stop it.
    if ((m_Connected || m_ConnectionWanted) &&
        (m_MotionUnfinished || !m_Pulses.empty() || m_HandPad)) {
      Shutdown();
    }
  } catch (...) {
    // Termination ignores errors.
  }
  // Its dead-man must not fire on an object that is gone.
  if (m_HandPad) platform::Apartment::Current().KillTimer(m_HandPad.get(), HandPad::kDeadManTimer);
  try {
    if (m_Connected || m_ConnectionWanted) Disconnect();
  } catch (...) {
    // Termination ignores errors.
  }
  if (m_ReconnectWake) m_ReconnectWake->cancelled = true;
}

bool Telescope::GetConnected() const {
  return m_Connected;
}

void Telescope::SetConnected(bool value) {
  if (value) {
    Connect();
  } else {
    Disconnect();
  }
}

void Telescope::Connect() {
  platform::TimeBeginPeriod(1);
  // A client's connect takes over from the reconnection.
  const bool wanted = m_ConnectionWanted;
  const std::string why = m_Outage ? m_Outage->why : std::string();
  m_Outage.reset();
  ++m_ConnectionEpoch;
  m_Connected = true;
  SendCommand("start", "");
  // Any failure of "start" means there is no controller to drive: a refused
  // or unreachable address, no answer in time, a request cancelled by
  // another one, or a page that is not the controller's (an empty firmware
  // version would otherwise pass for an old one). The client is told which,
  // and where, instead of finding Connected false with nothing said.
  if (const auto failure = link::DescribeFailure(m_LastRequest); failure || !m_Connected) {
    ++m_ConnectionEpoch;
    m_Connected = false;
    // Those who held the connection still do: the driver goes on
    // reconnecting for them.
    if (wanted) BeginOutage(why.empty() ? "\"start\" was not answered" : why, false);
    diag::RaiseError(
        Diag(), diag::ErrNotConnected, diag::ErrorSource,
        "Property (Let) Connected" +
            std::string(diag::MsgNotConnected.substr(0, diag::MsgNotConnected.size() - 1)) +
            ": the controller at " + GetIPAddress() + ":" + std::to_string(m_Port) +
            " did not answer \"start\": " + failure.value_or("the link is down") + ".");
    return;
  }

  m_ConnectionWanted = true;
  m_ResetSent = false;
  m_SeenWorking = false;
  // A client's connect after an outage owes the stops the reconnection
  // would have sent.
  SendOwedStops();

  // Joining a mount as found leaves another program's slew, moves and
  // guide speed alone.
  if (!State().connect_as_found) {
    if (State().g_ResetMount != 0) {
      // The connect's own stop: nothing of another call's is waiting yet.
      SendStop();
      SendMotionCommand("move?north=0&south=0&east=0&west=0");
    }
    SetGuideRateDeclination(GetGuideSpeed());
  }
  m_PulseGuiding = false;
  m_AtHome = false;
  m_GotoSide.reset();

  SetFirmwareVersion(SendCommand("version", "version"));
  if (m_FirmwareVersion < kMinimumFirmware) {
    Diag().Boxes().MessageBox({
        .text = "Your hand controller has firmware version " + m_FirmwareVersion + ".\r\n\r\n" +
                "The ASCOM Torvik driver requires firmware version " +
                std::string(kMinimumFirmware) + " or later.",
        .title = "Hand controller firmware is too old",
        .buttons = platform::MsgBoxButtons::Ok,
        .icon = platform::MsgBoxIcon::Error,
    });
    diag::RaiseError(Diag(), diag::ErrFirmwareTooOld, diag::ErrorSource, diag::MsgFirmwareTooOld);
  }
  PollMount();
}

void Telescope::Disconnect() {
  // A pulse is timed here and nowhere else: once disconnected its stop
  // could not be sent, and the mount would move on for good.
  if (!m_Pulses.empty() && (m_Connected || m_ConnectionWanted)) {
    try {
      EndPulses(false);
    } catch (const automation::ComError&) {
      // The disconnect goes on; the controller did not take the stop.
    }
  }
  // Nor would the hand pad's stop be sent once disconnected.
  if (m_HandPad && m_Connected) {
    try {
      EndHandPad(m_HandPad);
    } catch (const automation::ComError&) {
      // As for the pulses.
    }
  }
  m_LastStatusPoll = 0;
  ++m_ConnectionEpoch;
  m_Connected = false;
  m_ConnectionWanted = false;
  m_Outage.reset();
  if (m_ReconnectWake) m_ReconnectWake->cancelled = true;
  m_TargetRightAscensionSet = false;
  m_TargetDeclinationSet = false;
  platform::TimeEndPeriod(1);
}

void Telescope::CheckConnected() {
  if (GetConnected()) return;
  if (m_Outage) {
    // Told at once, with what a client needs to know: which controller,
    // how long it has been gone, and that nobody has to reconnect it.
    const std::string_view text = diag::MsgNotConnected;
    diag::RaiseError(Diag(), diag::ErrNotConnected, diag::ErrorSource,
                     std::string(text.substr(0, text.size() - 1)) + ": " + OutageText() + ".");
    return;
  }
  diag::RaiseNotConnected(Diag());
}

}  // namespace torvik::driver
