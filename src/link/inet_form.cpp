#include "link/inet_form.hpp"

#include <algorithm>
#include <memory>

#include "automation/variant.hpp"
#include "diag/trace.hpp"
#include "link/request.hpp"

namespace torvik::link {
namespace {

// The handler and the watchdog run every step even when one fails.
template <class Step>
void Ignoring(Step step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

InetForm::InetForm(Link& link)
    : link_(link),
      inet1_(platform::Apartment::Current(),
             platform::TransferControl::Options{.request_timeout = link.state().request_timeout}) {
  inet1_.OnStateChanged([this](std::int16_t state) { Inet1_StateChanged(state); });
}

void InetForm::CancelTransfer() {
  if (active_ != nullptr && !active_->ended) {
    active_->ended = true;
    active_->superseded = true;
  }
  inet1_.Cancel();
  platform::Apartment::Current().Wake(transfer_waiters_);
}

void InetForm::Join(Ticket& ticket) {
  if (ticket.stop) {
    auto at = line_.begin();
    while (at != line_.end() && (*at)->stop) ++at;
    line_.insert(at, &ticket);
  } else {
    line_.push_back(&ticket);
  }
  LineChanged();
}

void InetForm::Leave(Ticket& ticket) {
  const auto at = std::find(line_.begin(), line_.end(), &ticket);
  if (at == line_.end()) return;
  line_.erase(at);
  LineChanged();
}

// A stop reserved is held for at most this long past its moment: one that
// never comes (its pulse's call gone) must not stall the link.
constexpr std::int64_t kReservationGraceUs = 100'000;

void InetForm::ReserveForStop(const void* owner, std::int64_t due_us) {
  stops_reserved_[owner] = due_us;
}

void InetForm::ReleaseStopReservation(const void* owner) {
  if (stops_reserved_.erase(owner) > 0) LineChanged();
}

std::optional<std::int64_t> InetForm::HoldBackUntil(std::int64_t now_us) const {
  std::optional<std::int64_t> until;
  for (const auto& [owner, due_us] : stops_reserved_) {
    // Only a request that would still run at the stop's moment waits, and
    // only until the stop is released or overdue.
    const std::int64_t overdue_us = due_us + request_estimate_us_ + kReservationGraceUs;
    if (now_us >= overdue_us || now_us + request_estimate_us_ < due_us) continue;
    if (!until || overdue_us < *until) until = overdue_us;
  }
  return until;
}

void InetForm::NoteRequestTime(std::int64_t us) {
  // A moving average, quick to learn that the controller has slowed down.
  request_estimate_us_ = request_estimate_us_ == 0 ? us : (3 * request_estimate_us_ + us) / 4;
}

void InetForm::End(PendingRequest& request) {
  if (active_ == &request) active_ = nullptr;
  if (unread_ == &request) {
    unread_ = nullptr;
    platform::Apartment::Current().Wake(transfer_waiters_);
  }
}

void InetForm::LineChanged() {
  platform::Apartment& apartment = platform::Apartment::Current();
  apartment.Wake(line_waiters_);
  apartment.Wake(transfer_waiters_);
}

void InetForm::StartWatchdog(const void* owner) {
  watchdog_owner_ = owner;
  platform::Apartment::Current().SetTimer(this, kWatchdogTimerId, kWatchdogPeriodMs,
                                          [this] { WatchdogTimer(); });
}

void InetForm::StopWatchdog(const void* owner) {
  if (watchdog_owner_ != owner) return;
  watchdog_owner_ = nullptr;
  platform::Apartment::Current().KillTimer(this, kWatchdogTimerId);
}

void InetForm::Inet1_StateChanged(std::int16_t state) {
  LinkState& link = link_.state();
  link.g_InetState = state;
  if (active_ != nullptr) {
    active_->state = state;
    // Stamped as the sending begins: on a connected socket the bytes leave
    // at once, while the write's completion is seen only a while later.
    if (state == platform::kIcRequesting) {
      active_->sent_us = platform::Apartment::Current().clock().NowUs();
    }
    if (state == platform::kIcReceivingResponse) {
      active_->answered_us = platform::Apartment::Current().clock().NowUs();
    }
    if (state == platform::kIcError) {
      active_->error_number = inet1_.ResponseCode();
      active_->error_text = inet1_.ResponseInfo();
    }
  }
  Ignoring([&] {
    diag::DebugLog(link_.diag(), "Inet1_StateChanged", "g_InetState", automation::Variant(state));
  });
  // The control's own time-out shows as error 35761 in this handler.
  if (state == platform::kIcError && inet1_.ResponseCode() == platform::kInetTimedOut) {
    Ignoring([this] { diag::DebugLog(link_.diag(), "Inet1", "Timed out", automation::Variant()); });
    inet1_.Cancel();
  }
  // The reply goes straight to the request it belongs to: a buffer of the
  // link's, copied from, could hand one request another's reply.
  if (state == platform::kIcResponseCompleted && active_ != nullptr) {
    active_->data.clear();
    Ignoring([&] { active_->data = inet1_.GetChunk(4096, 0); });
    active_->status = inet1_.StatusCode();
  }
  if (active_ != nullptr &&
      (state == platform::kIcError || state == platform::kIcResponseCompleted)) {
    active_->ended = true;
    unread_ = active_;
    unread_call_ = active_call_;
  }
  platform::Apartment::Current().Wake(transfer_waiters_);
}

void InetForm::WatchdogTimer() {
  ++watchdog_firings_;
  link_.state().g_InetWait = false;
  platform::Apartment::Current().Wake(transfer_waiters_);
  Ignoring(
      [this] { diag::DebugLog(link_.diag(), "CommandString", "Abort!", automation::Variant()); });
  Ignoring([this] { CancelTransfer(); });
}

}  // namespace torvik::link
