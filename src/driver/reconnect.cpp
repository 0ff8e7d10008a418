// A controller lost and found again while clients hold the connection.
//
// In the field the hand controller hangs off a long cable or a Wi-Fi
// bridge, drops packets, loses power and comes back. A request that fails
// drops the connection flag, as it always has; but the clients still hold
// the connection, and none of them would know to set Connected again (it
// may even read true to them from a cache of their own). So while they
// hold it the driver reconnects by itself: the connect steps again, with
// back-off, without the connect's reset, so that a mount still slewing
// after a blip keeps slewing (a controller that restarted has stopped
// anyway). A controller that restarted shows INIT in its status, and is
// reconnected at once. Meanwhile every call that needs the controller is
// refused at once, with the not-connected error saying which controller
// has been gone for how long; only the stops still go out (SendMotionCommand).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "automation/com_error.hpp"
#include "automation/variant.hpp"
#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "link/request.hpp"
#include "platform/apartment.hpp"

namespace torvik::driver {

std::string Telescope::SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string Telescope::OutageText() const {
  if (!m_Outage) return {};
  const double gone_s = std::max(0.0, (NowMs() - m_Outage->since_ms) / 1000.0);
  return "the hand controller at " + ControllerHost() + ":" + std::to_string(m_Port) +
         " has been gone for " + SecondsText(gone_s) + " (" + m_Outage->why +
         "); the driver reconnects by itself";
}

void Telescope::BeginOutage(std::string why, bool at_once) {
  m_Connected = false;
  if (m_Outage) return;
  m_Outage = LinkOutage{.since_ms = NowMs(), .why = std::move(why), .serial = ++m_OutageSerial};
  diag::Notice(Diag(), "Connected",
               "The hand controller at " + ControllerHost() + ":" + std::to_string(m_Port) +
                   " is gone (" + m_Outage->why +
                   "): the driver reconnects by itself while clients hold the connection.");
  // An object outside a shared pointer has no way to be looked after
  // safely; its clients reconnect it as before.
  std::weak_ptr<automation::Object> self = weak_from_this();
  if (self.expired()) return;
  if (m_ReconnectWake) m_ReconnectWake->cancelled = true;
  m_ReconnectWake = std::make_shared<ReconnectWake>();
  platform::Apartment::Current().Spawn([self = std::move(self), wake = m_ReconnectWake,
                                        serial = m_Outage->serial,
                                        at_once] { Reconnect(self, wake, serial, at_once); });
}

void Telescope::HurryReconnect() {
  if (!m_ReconnectWake) return;
  m_ReconnectWake->hurry = true;
  platform::Apartment::Current().Wake(m_ReconnectWake->waiters);
}

void Telescope::Reconnect(std::weak_ptr<automation::Object> self,
                          std::shared_ptr<ReconnectWake> wake, std::uint64_t serial, bool at_once) {
  platform::Apartment& apartment = platform::Apartment::Current();
  std::int64_t delay_ms = kFirstReconnectDelayMs;
  bool wait = !at_once;
  try {
    for (;;) {
      if (wait && !wake->hurry) {
        wake->fired = false;
        apartment.SetTimer(wake.get(), 0, delay_ms, [&apartment, wake] {
          apartment.KillTimer(wake.get(), 0);
          wake->fired = true;
          apartment.Wake(wake->waiters);
        });
        while (!wake->fired && !wake->hurry && !wake->cancelled) apartment.WaitOn(wake->waiters);
        apartment.KillTimer(wake.get(), 0);
        delay_ms = std::min(delay_ms * 2, kLongestReconnectDelayMs);
      }
      wait = true;
      wake->hurry = false;
      if (wake->cancelled) return;
      const std::shared_ptr<automation::Object> object = self.lock();
      if (object == nullptr) return;
      auto& t = static_cast<Telescope&>(*object);
      if (!t.m_Outage || t.m_Outage->serial != serial || !t.m_ConnectionWanted ||
          t.m_ShuttingDown) {
        return;
      }
      if (t.m_Reconnecting) continue;
      if (t.ReconnectOnce()) return;
    }
  } catch (const platform::ApartmentGone&) {
    // The process is going; nothing is left to reconnect.
  }
}

bool Telescope::ReconnectOnce() {
  if (!m_Outage) return true;
  const LinkOutage outage = *m_Outage;
  // "start" goes out with the connection flag still down, so that other
  // calls go on being refused at once while it waits for an answer.
  diag::DebugLog(Diag(), "CommandString", "", automation::Variant(std::string("start")));
  const link::RequestResult start = Link().Request(ControllerHost(), m_Port, "start", "GET");
  diag::DebugLog(Diag(), "CommandString", "", automation::Variant(start.data));
  // A client connected or let go meanwhile: its steps decide.
  if (!m_Outage || m_Outage->serial != outage.serial || !m_ConnectionWanted) return true;
  if (link::DescribeFailure(start)) return false;
  // Before anything else can move the mount: the stops the outage kept
  // from it, with the connection flag still down so no other call gets in.
  SendOwedStops();
  if (!m_Outage || m_Outage->serial != outage.serial || !m_ConnectionWanted) return true;
  // A stop lost again on a link that answers only now and then: connected
  // now, nothing would send it until the next outage, and the motor it
  // stops would run on. The outage goes on until every stop is through.
  if (!m_OwedStops.empty()) return false;

  m_ResetSent = false;
  m_SeenWorking = false;
  m_Reconnecting = true;
  m_Outage.reset();
  ++m_ConnectionEpoch;
  m_Connected = true;
  std::string trouble;
  try {
    // The connect's steps after "start", without its reset: the guide
    // speed (a restarted controller has its own), the firmware version, and
    // a first status poll of the controller as it is now.
    if (!State().connect_as_found) SetGuideRateDeclination(GetGuideSpeed());
    SetFirmwareVersion(SendCommand("version", "version"));
    EndStatusCache();
    PollMount();
  } catch (const platform::ApartmentGone&) {
    m_Reconnecting = false;
    throw;
  } catch (const automation::ComError& e) {
    trouble = e.description();
  } catch (const std::exception& e) {
    trouble = e.what();
  }
  m_Reconnecting = false;
  const std::string where = ControllerHost() + ":" + std::to_string(m_Port);
  if (!m_Connected || !m_ConnectionWanted) {
    // Lost again within the steps: the outage goes on as it was, unless a
    // client's connect or disconnect came meanwhile.
    if (m_ConnectionWanted && !m_Outage && m_OutageSerial == outage.serial) {
      m_Outage = outage;
      if (!trouble.empty()) m_Outage->why = trouble;
    }
    return !m_ConnectionWanted || m_OutageSerial != outage.serial;
  }
  const double gone_s = std::max(0.0, (NowMs() - outage.since_ms) / 1000.0);
  diag::Notice(Diag(), "Connected",
               "The hand controller at " + where + " is back after " + SecondsText(gone_s) +
                   ": connected again by itself" +
                   (trouble.empty() ? std::string(".") : " (" + trouble + ")."));
  return true;
}

}  // namespace torvik::driver
