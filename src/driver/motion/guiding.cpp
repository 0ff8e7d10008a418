// Guide rates: the controller moves at one of eight guide speeds, chosen by
// an index; both guide-rate properties stand for that one index.
#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/motion/motion_command.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "link/request.hpp"
#include "platform/apartment.hpp"

namespace torvik::driver {
namespace {

// Ten minutes: far beyond any guide correction, short of a mount left
// moving for good.
constexpr std::int32_t kLongestPulseMs = 10 * 60 * 1000;

// How long before a pulse's end its stop's connection is opened: ample for
// a connect on the controller's LAN, short enough for a controller that
// lets idle connections go to keep it.
constexpr std::int64_t kStopConnectLeadUs = 50'000;

// The controller took the start somewhere between its sending and its
// answer. A pulse is timed from the sending, but from no earlier than this
// before the answer: the mount then moves for Duration less at most this
// (and the lead below), however slow the answer.
constexpr std::int64_t kAnswerAllowanceUs = 500;

// A pulse's timer is set earlier by the least lateness of the stops of the
// latest few pulses: about that much a stop always takes to go out, so it
// then goes out at the end, and before it only when it is quicker than all
// of those.
constexpr std::size_t kStopLatenessSamples = 8;
// Bounded, so that a stop faster than all of those goes out at most this
// much before the end.
constexpr std::int64_t kLongestStopLeadUs = 200;

// The pulse's timers, per pulse: its end, and the opening of its stop's
// connection.
constexpr std::uint32_t kPulseEndTimer = 0;
constexpr std::uint32_t kStopConnectTimer = 1;

// Index to rate in degrees per second: 2, 12, 24, 48, 96, 192, 384 and 768
// times the sidereal 0.004178 degrees per second, each the double nearest
// to its decimal (the products in binary would miss the decimals).
constexpr std::array<double, 8> kGuideRates = {
    0.008356, 0.050136, 0.100272, 0.200544, 0.401088, 0.802176, 1.604352, 3.208704,
};

// A rate at or above threshold i selects index i + 1: 5, 18, 36, 72, 144,
// 288 and 576 times the sidereal rate, as decimals again.
constexpr std::array<double, 7> kThresholds = {
    0.02089, 0.075204, 0.150408, 0.300816, 0.601632, 1.203264, 2.406528,
};

}  // namespace

double Telescope::GetGuideSpeed() const {
  if (m_GuideRateIndex < 0 || m_GuideRateIndex > 7) return 0.0;
  return kGuideRates[static_cast<std::size_t>(m_GuideRateIndex)];
}

void Telescope::SetGuideSpeed(double rate) {
  // Tested in ascending order; a rate that is not a number compares false
  // everywhere and takes index 0.
  std::int16_t index = 0;
  for (std::size_t i = 0; i < kThresholds.size(); ++i) {
    if (rate >= kThresholds[i]) index = static_cast<std::int16_t>(i + 1);
  }
  m_GuideRateIndex = index;
}

// While the hand pad moves, the controller's speed is the pad's: the new
// index is kept, and goes out when the pad gives the speed back.
void Telescope::SetGuideRateDeclination(double rate) {
  SetGuideSpeed(rate);
  if (HandPadHoldsSpeed()) return;
  SendMotionCommand("setspeed?speed=" + std::to_string(GetGuideRateIndex()));
}

void Telescope::SetGuideRateRightAscension(double rate) {
  SetGuideSpeed(rate);
  if (HandPadHoldsSpeed()) return;
  SendMotionCommand("setspeed?speed=" + std::to_string(GetGuideRateIndex()));
}

void Telescope::PulseGuide(GuideDirections Direction, std::int32_t Duration) {
  // A direction outside the enumeration would send "move?=1", and a
  // negative or absurd duration is no pulse a guider means; refused before
  // anything moves.
  const auto direction = static_cast<std::int32_t>(Direction);
  if (direction < 0 || direction > 3) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::PulseGuideDirection,
                            std::to_string(direction));
    return;
  }
  if (Duration < 0 || Duration > kLongestPulseMs) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::PulseGuideDuration,
                            std::to_string(Duration));
    return;
  }
  std::string word;
  switch (Direction) {
    case GuideDirections::guideNorth:
      word = "north";
      break;
    case GuideDirections::guideSouth:
      word = "south";
      break;
    case GuideDirections::guideEast:
      word = "east";
      break;
    case GuideDirections::guideWest:
      word = "west";
      break;
  }
  if (m_ShuttingDown) {
    diag::RaiseShuttingDown(Diag(), diag::member_text::PulseGuide);
    return;
  }
  if (RefusedForHandPad(diag::member_text::PulseGuide)) return;
  // Not connected, the start is refused before it is sent.
  const bool start_goes_out = m_Connected;
  const MotionCommand command(*this);
  // Running from the moment its start may go out: an abort or a shutdown
  // that comes while the start's answer is on its way stops it too.
  auto pulse = std::make_shared<GuidePulse>();
  pulse->word = word;
  StartPulse(pulse);
  link::RequestResult start;
  try {
    start = SendMotionCommand("move?" + word + "=1", &command);
  } catch (...) {
    ForgetPulse(*pulse);
    // A start whose answer was lost (late, garbled, not the controller's
    // page) may still have reached the controller, and then nothing would
    // ever stop the motor. The stop is harmless if it did not; a pulse of
    // another client in this direction stops it at its own end.
    if (start_goes_out && m_PulsesByDirection[word] == 0 &&
        m_LastRequest.outcome != link::RequestOutcome::Cancelled) {
      SendStopRegardless("move?" + word + "=0");
    }
    throw;
  }
  platform::Apartment& apartment = platform::Apartment::Current();
  if (pulse->ended) {
    // Ended while its start was on its way; the stop has gone or goes from
    // the call that ended it.
    while (!pulse->settled) apartment.WaitOn(pulse->waiters);
    // That stop jumps the line, so it may have gone out ahead of this
    // start, which then set the motor running with nothing left to stop
    // it. The start has been answered: a stop sent now comes after it.
    if (m_PulsesByDirection[word] == 0) SendStopRegardless("move?" + word + "=0");
    if (pulse->error) std::rethrow_exception(pulse->error);
    if (pulse->cut_by_shutdown) diag::RaiseShuttingDown(Diag(), diag::member_text::PulseGuide);
    return;
  }
  // Guiding from the start's answer on, as a guider reads it.
  m_PulseGuiding = true;
  if (Duration <= 0) {
    EndPulse(*pulse);
    pulse->settled = true;
    return;
  }

  // The pulse ends on a timer of its own, whose stop goes from a fiber of
  // its own: the mount must move for Duration and no longer, whatever
  // this call's fiber is doing then. An abort or the program's shutdown
  // ends it sooner, from the call that asked.
  //
  // The pulse is timed from the start's sending, within the allowance of
  // its answer. The stop's connection is opened shortly before the end, so
  // that at the end only the sending remains, and the timer allows for the
  // time that takes.
  const std::int64_t now_us = apartment.clock().NowUs();
  std::int64_t start_us = now_us;
  if (start.sent_us && start.answered_us) {
    start_us = std::max(*start.sent_us, *start.answered_us - kAnswerAllowanceUs);
  }
  const std::int64_t end_us = start_us + static_cast<std::int64_t>(Duration) * 1000;
  std::int64_t lead_us = 0;
  if (!m_StopLatenessUs.empty()) {
    lead_us = std::clamp<std::int64_t>(
        *std::min_element(m_StopLatenessUs.begin(), m_StopLatenessUs.end()), 0, kLongestStopLeadUs);
  }
  const std::int64_t aimed_us = end_us - lead_us;
  // Other calls' requests that would hold the link at the end wait for the
  // stop: a poll of a slow controller must not lengthen the pulse.
  Link().ReserveForStop(pulse.get(), aimed_us);
  apartment.SetTimerAt(
      pulse.get(), kPulseEndTimer, aimed_us, Duration, [this, &apartment, pulse, aimed_us] {
        apartment.KillTimer(pulse.get(), kPulseEndTimer);
        apartment.Spawn([this, pulse, aimed_us] { EndPulseOnTime(pulse, aimed_us); });
      });
  const auto connect_stop = [this] {
    try {
      Link().Preconnect(ControllerHost(), m_Port);
    } catch (...) {
      // The stop then opens its own connection, as any request does.
    }
  };
  if (end_us - kStopConnectLeadUs <= now_us) {
    connect_stop();
  } else {
    apartment.SetTimerAt(pulse.get(), kStopConnectTimer, end_us - kStopConnectLeadUs, Duration,
                         [&apartment, pulse, connect_stop] {
                           apartment.KillTimer(pulse.get(), kStopConnectTimer);
                           connect_stop();
                         });
  }
  // Should the wait itself fail (the apartment stopping), the timers must
  // not outlive this call's state.
  struct Disarm {
    platform::Apartment& apartment;
    link::Link& link;
    const void* owner;
    ~Disarm() {
      link.ReleaseStopReservation(owner);
      apartment.KillTimer(owner, kPulseEndTimer);
      apartment.KillTimer(owner, kStopConnectTimer);
    }
  } disarm{apartment, Link(), pulse.get()};
  while (!pulse->settled) apartment.WaitOn(pulse->waiters);
  if (pulse->error) std::rethrow_exception(pulse->error);
  // The guider must know that the correction it asked for was cut short.
  if (pulse->cut_by_shutdown) diag::RaiseShuttingDown(Diag(), diag::member_text::PulseGuide);
}

void Telescope::EndPulseOnTime(const std::shared_ptr<GuidePulse>& pulse, std::int64_t aimed_us) {
  try {
    if (const auto sent_us = EndPulse(*pulse)) {
      m_StopLatenessUs.push_back(*sent_us - aimed_us);
      if (m_StopLatenessUs.size() > kStopLatenessSamples) m_StopLatenessUs.pop_front();
    }
  } catch (...) {
    pulse->error = std::current_exception();
  }
  pulse->settled = true;
  platform::Apartment::Current().Wake(pulse->waiters);
}

void Telescope::ForgetPulse(GuidePulse& pulse) {
  if (pulse.ended) return;
  pulse.ended = true;
  pulse.settled = true;
  std::erase_if(m_Pulses, [&](const auto& running) { return running.get() == &pulse; });
  if (m_Pulses.empty()) m_PulseGuiding = false;
  --m_PulsesByDirection[pulse.word];
}

void Telescope::StartPulse(const std::shared_ptr<GuidePulse>& pulse) {
  ++m_PulsesByDirection[pulse->word];
  m_Pulses.push_back(pulse);
}

std::optional<std::int64_t> Telescope::EndPulse(GuidePulse& pulse) {
  // A pulse ends once, whether by its timer, an abort or the shutdown.
  if (pulse.ended) return std::nullopt;
  pulse.ended = true;
  platform::Apartment::Current().KillTimer(&pulse, kPulseEndTimer);
  platform::Apartment::Current().KillTimer(&pulse, kStopConnectTimer);
  Link().ReleaseStopReservation(&pulse);
  std::erase_if(m_Pulses, [&](const auto& running) { return running.get() == &pulse; });
  if (m_Pulses.empty()) m_PulseGuiding = false;
  // Pulses of two clients in one direction overlap: the mount stops moving
  // that way when the last of them ends. The bookkeeping is done before
  // the stop goes out, so that a stop that fails still leaves the pulse
  // ended and its wait free to return with the error.
  if (--m_PulsesByDirection[pulse.word] != 0) return std::nullopt;
  return SendMotionCommand("move?" + pulse.word + "=0").sent_us;
}

std::vector<std::string> Telescope::EndPulses(bool by_shutdown) {
  // Every pulse is ended before any stop goes out, and every direction's
  // stop is sent even when one of them fails: one failure must not leave
  // another direction moving.
  const std::vector<std::shared_ptr<GuidePulse>> running = std::move(m_Pulses);
  m_Pulses.clear();
  m_PulseGuiding = false;
  std::vector<std::string> stops;
  for (const auto& pulse : running) {
    if (pulse->ended) continue;
    pulse->ended = true;
    pulse->cut_by_shutdown = by_shutdown;
    platform::Apartment::Current().KillTimer(pulse.get(), kPulseEndTimer);
    platform::Apartment::Current().KillTimer(pulse.get(), kStopConnectTimer);
    Link().ReleaseStopReservation(pulse.get());
    if (--m_PulsesByDirection[pulse->word] == 0) stops.push_back(pulse->word);
  }
  std::exception_ptr first_error;
  for (const std::string& word : stops) {
    try {
      SendMotionCommand("move?" + word + "=0");
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  // Their calls return once the stops have been answered.
  for (const auto& pulse : running) {
    if (pulse->settled) continue;
    pulse->settled = true;
    platform::Apartment::Current().Wake(pulse->waiters);
  }
  if (first_error) std::rethrow_exception(first_error);
  return stops;
}

std::string Telescope::IsPulseGuiding() const {
  // The text of a flag reads back as the flag: "True" or "False".
  return automation::Variant(m_PulseGuiding).ToString();
}

}  // namespace torvik::driver
