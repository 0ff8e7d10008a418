#include "link/inet_form.hpp"

#include <algorithm>
#include <memory>

#include "automation/variant.hpp"
#include "diag/trace.hpp"
#include "link/request.hpp"

namespace torvik::link {
namespace {

std::unique_ptr<InetForm>& Form() {
  static std::unique_ptr<InetForm> form;
  return form;
}

// The handler and the watchdog run every step even when one fails.
template <class Step>
void Ignoring(Step step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

InetForm::InetForm()
    : inet1_(platform::Apartment::Current(),
             platform::TransferControl::Options{.request_timeout =
                                                    ProcessLinkState().request_timeout}) {
  inet1_.OnStateChanged([this](std::int16_t state) { Inet1_StateChanged(state); });
}

void InetForm::Load() {
  if (!Form()) Form().reset(new InetForm());
}

bool InetForm::IsLoaded() {
  return Form() != nullptr;
}

InetForm& InetForm::Instance() {
  Load();
  return *Form();
}

void InetForm::Unload() {
  Form().reset();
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

void InetForm::LineChanged() {
  platform::Apartment& apartment = platform::Apartment::Current();
  apartment.Wake(line_waiters_);
  apartment.Wake(transfer_waiters_);
}

void InetForm::StartWatchdog() {
  platform::Apartment::Current().SetTimer(this, kWatchdogTimerId, kWatchdogPeriodMs,
                                          [this] { WatchdogTimer(); });
}

void InetForm::StopWatchdog() {
  platform::Apartment::Current().KillTimer(this, kWatchdogTimerId);
}

void InetForm::Inet1_StateChanged(std::int16_t state) {
  LinkState& link = ProcessLinkState();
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
  Ignoring(
      [&] { diag::DebugLog("Inet1_StateChanged", "g_InetState", automation::Variant(state)); });
  // The control's own time-out shows as error 35761 in this handler.
  if (state == platform::kIcError && inet1_.ResponseCode() == platform::kInetTimedOut) {
    Ignoring([] { diag::DebugLog("Inet1", "Timed out", automation::Variant()); });
    inet1_.Cancel();
  }
  if (state == platform::kIcResponseCompleted) {
    link.g_InetData.clear();
    Ignoring([&] { link.g_InetData = inet1_.GetChunk(4096, 0); });
    if (active_ != nullptr) {
      active_->data = link.g_InetData;
      active_->status = inet1_.StatusCode();
    }
  }
  if (active_ != nullptr &&
      (state == platform::kIcError || state == platform::kIcResponseCompleted)) {
    active_->ended = true;
  }
  platform::Apartment::Current().Wake(transfer_waiters_);
}

void InetForm::WatchdogTimer() {
  ProcessLinkState().g_InetWait = false;
  platform::Apartment::Current().Wake(transfer_waiters_);
  Ignoring([] { diag::DebugLog("CommandString", "Abort!", automation::Variant()); });
  Ignoring([this] { CancelTransfer(); });
}

}  // namespace torvik::link
