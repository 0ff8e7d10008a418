// The hand pad: a direction held down at one of the controller's speeds
// until it is let go. The controller holds "move?DIR=1" until its stop, and
// "setspeed?" sets the one speed guide pulses run at too, so the pad owns
// the mount's motion while it moves and gives the guide speed back after.
//
// The pad's stops must go out whatever becomes of whoever pressed it: a
// page closed, a browser killed, a network gone. Hence the dead-man: a
// press arms a timer that the owner's keep-alives push on; when it fires,
// the driver stops the mount itself, from a fiber of its own, as a pulse's
// end does.
#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "diag/trace.hpp"
#include "driver/motion/motion_command.hpp"
#include "driver/telescope.hpp"
#include "platform/apartment.hpp"

namespace torvik::driver {
namespace {

// By GuideDirections.
constexpr std::array<std::string_view, 4> kDirectionWords = {"north", "south", "east", "west"};

constexpr std::int32_t kLongestDeadManMs = 1000;

std::string StartCommand(std::size_t direction) {
  return "move?" + std::string(kDirectionWords[direction]) + "=1";
}

std::string StopCommand(std::size_t direction) {
  return "move?" + std::string(kDirectionWords[direction]) + "=0";
}

bool AnyHeld(const std::array<bool, 4>& held) {
  return std::any_of(held.begin(), held.end(), [](bool h) { return h; });
}

}  // namespace

std::string Telescope::HandPadOwner() const {
  return m_HandPad ? m_HandPad->owner : std::string();
}

bool Telescope::HandPadHoldsSpeed() {
  platform::Apartment& apartment = platform::Apartment::Current();
  // Its stops have gone: only the guide speed is still on its way back,
  // which nothing may overtake. A wait of one request.
  while (m_HandPad && m_HandPad->ending) {
    const std::shared_ptr<HandPad> pad = m_HandPad;
    apartment.WaitOn(pad->ended);
  }
  return m_HandPad != nullptr;
}

bool Telescope::RefusedForHandPad(std::string_view member_text) {
  if (!HandPadHoldsSpeed()) return false;
  diag::RaiseInvalidOperation(Diag(), member_text, diag::ReasonHandPadMoving);
  return true;
}

void Telescope::HandPadPress(GuideDirections direction, std::int16_t speed,
                             const std::string& owner, std::int32_t deadman_ms) {
  const auto d = static_cast<std::int32_t>(direction);
  if (d < 0 || d > 3) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::HandPadPressDirection, std::to_string(d));
    return;
  }
  if (speed < 0 || speed > 7) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::HandPadPressSpeed, std::to_string(speed));
    return;
  }
  // Longer, and a page that died would leave the mount moving for longer
  // than anyone at the eyepiece would wait for it to stop.
  if (deadman_ms < 1 || deadman_ms > kLongestDeadManMs) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::HandPadPressDeadMan,
                            std::to_string(deadman_ms));
    return;
  }
  if (owner.empty()) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::HandPadPressOwner, "\"\"");
    return;
  }
  if (m_ShuttingDown) {
    diag::RaiseShuttingDown(Diag(), diag::member_text::HandPadPress);
    return;
  }
  CheckConnected();
  // Decided again after every wait: another call may have taken the mount
  // meanwhile.
  for (;;) {
    if (HandPadHoldsSpeed()) {
      if (m_HandPad->owner == owner) break;
      diag::RaiseInvalidOperation(Diag(), diag::member_text::HandPadPress,
                                  diag::ReasonHandPadOtherOwner);
      return;
    }
    if (!m_Pulses.empty()) {
      diag::RaiseInvalidOperation(Diag(), diag::member_text::HandPadPress,
                                  diag::ReasonPulseRunning);
      return;
    }
    if (m_MotionUnfinished) {
      diag::RaiseInvalidOperation(Diag(), diag::member_text::HandPadPress, diag::ReasonGotoRunning);
      return;
    }
    // A goto of another program (or of the controller's own keys) shows
    // only in the status.
    const bool slewing = Slewing();
    if (m_HandPad || !m_Pulses.empty() || m_MotionUnfinished) continue;
    if (slewing) {
      diag::RaiseInvalidOperation(Diag(), diag::member_text::HandPadPress, diag::ReasonGotoRunning);
      return;
    }
    // Taken before anything is sent: a pulse or goto from now on is
    // refused, and an abort stops what this press may have started.
    m_HandPad = std::make_shared<HandPad>();
    m_HandPad->owner = owner;
    break;
  }

  const std::shared_ptr<HandPad> pad = m_HandPad;
  const auto index = static_cast<std::size_t>(d);
  pad->deadman_ms = deadman_ms;
  ArmHandPadDeadMan(pad);
  if (pad->held[index] && pad->speed == speed) return;
  const MotionCommand command(*this);
  try {
    if (pad->speed != speed) {
      pad->speed = speed;
      SendMotionCommand("setspeed?speed=" + std::to_string(speed), &command);
    }
    if (!pad->held[index]) {
      // Held from the moment the start may reach the controller: whatever
      // ends the pad while it is on its way sends its stop.
      pad->held[index] = true;
      SendMotionCommand(StartCommand(index), &command);
    }
  } catch (...) {
    // A start whose answer was lost may still have moved the mount; the
    // stop is harmless if it did not. An abort, the dead-man or a release
    // that came meanwhile has done this already.
    if (m_HandPad == pad && !pad->ending) {
      try {
        if (pad->held[index]) {
          ReleaseHandPadDirection(pad, index);
        } else if (!AnyHeld(pad->held)) {
          EndHandPad(pad);
        }
      } catch (const platform::ApartmentGone&) {
        throw;
      } catch (...) {
        // The press's own failure is the one to report.
      }
    }
    throw;
  }
}

void Telescope::HandPadKeepAlive(const std::string& owner) {
  if (!m_HandPad || m_HandPad->ending || m_HandPad->owner != owner) {
    diag::RaiseInvalidOperation(Diag(), diag::member_text::HandPadKeepAlive,
                                diag::ReasonHandPadNotHeld);
    return;
  }
  ArmHandPadDeadMan(m_HandPad);
}

void Telescope::HandPadRelease(GuideDirections direction, const std::string& owner) {
  const auto d = static_cast<std::int32_t>(direction);
  if (d < 0 || d > 3) {
    diag::RaiseInvalidValue(Diag(), diag::member_text::HandPadReleaseDirection, std::to_string(d));
    return;
  }
  const std::shared_ptr<HandPad> pad = m_HandPad;
  const auto index = static_cast<std::size_t>(d);
  if (!pad || pad->ending || pad->owner != owner || !pad->held[index]) return;
  ReleaseHandPadDirection(pad, index);
}

void Telescope::ArmHandPadDeadMan(const std::shared_ptr<HandPad>& pad) {
  platform::Apartment& apartment = platform::Apartment::Current();
  pad->deadline_us = apartment.clock().NowUs() + std::int64_t{pad->deadman_ms} * 1000;
  apartment.SetTimerAt(pad.get(), HandPad::kDeadManTimer, pad->deadline_us, pad->deadman_ms,
                       [this, &apartment, pad] {
                         apartment.KillTimer(pad.get(), HandPad::kDeadManTimer);
                         apartment.Spawn([this, pad] { HandPadDeadManFired(pad); });
                       });
}

void Telescope::HandPadDeadManFired(const std::shared_ptr<HandPad>& pad) {
  // A keep-alive, a release or an abort may have come between the timer
  // and this fiber's turn.
  if (m_HandPad != pad || pad->ending) return;
  if (platform::Apartment::Current().clock().NowUs() < pad->deadline_us) return;
  diag::DebugLog(Diag(), "HandPad", "dead-man",
                 automation::Variant("no keep-alive from " + pad->owner + " for " +
                                     std::to_string(pad->deadman_ms) + " ms: stopping"));
  try {
    EndHandPad(pad);
  } catch (const platform::ApartmentGone&) {
    throw;
  } catch (...) {
    // No one to tell: the failure is in the trace, and the next call on
    // the mount finds it not connected.
  }
}

void Telescope::ReleaseHandPadDirection(std::shared_ptr<HandPad> pad, std::size_t direction) {
  pad->held[direction] = false;
  const bool last = !AnyHeld(pad->held);
  if (last) {
    pad->ending = true;
    platform::Apartment::Current().KillTimer(pad.get(), HandPad::kDeadManTimer);
  }
  std::exception_ptr failure;
  try {
    SendHandPadStop(StopCommand(direction));
  } catch (const platform::ApartmentGone&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (last) FinishHandPad(pad);
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> Telescope::EndHandPad(std::shared_ptr<HandPad> pad) {
  std::vector<std::string> sent;
  if (pad->ending) return sent;
  pad->ending = true;
  platform::Apartment::Current().KillTimer(pad.get(), HandPad::kDeadManTimer);
  std::vector<std::size_t> held;
  for (std::size_t i = 0; i < pad->held.size(); ++i) {
    if (pad->held[i]) held.push_back(i);
  }
  pad->held = {};
  std::exception_ptr failure;
  for (const std::size_t direction : held) {
    sent.push_back(StopCommand(direction));
    try {
      SendHandPadStop(sent.back());
    } catch (const platform::ApartmentGone&) {
      throw;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  try {
    FinishHandPad(pad);
  } catch (const platform::ApartmentGone&) {
    throw;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  return sent;
}

void Telescope::FinishHandPad(std::shared_ptr<HandPad> pad) {
  // Let go of whatever happens to the speed's request, so that nothing
  // waits on a pad that is gone.
  struct LetGo {
    Telescope& t;
    const std::shared_ptr<HandPad>& pad;  // the caller's own copy
    ~LetGo() {
      if (t.m_HandPad == pad) t.m_HandPad.reset();
      platform::Apartment::Current().Wake(pad->ended);
    }
  } let_go{*this, pad};
  // The pad's speed was never sent (its press failed first): nothing to
  // put back. An index outside the table is no speed the controller takes.
  if (pad->speed < 0) return;
  if (m_GuideRateIndex < 0 || m_GuideRateIndex > 7) return;
  SendHandPadStop("setspeed?speed=" + std::to_string(m_GuideRateIndex));
}

void Telescope::SendHandPadStop(const std::string& command) {
  // A request that failed meanwhile marked the driver disconnected; the
  // mount may still be moving, and the stop is worth a try.
  if (!m_Connected) {
    SendStopRegardless(command);
    return;
  }
  SendMotionCommand(command, nullptr, /*as_stop=*/true);
}

}  // namespace torvik::driver
