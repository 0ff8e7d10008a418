// The hidden form of the request cycle: it holds its link's one transfer
// control and owns the request watchdog's timer. Its Link loads it on the
// first request and keeps it for the life of the link.
//
// Each request keeps its own reply and end state in a PendingRequest, so a
// request can never take another one's reply: one whose transfer another
// cancelled learns that it was superseded instead.
//
// The form also keeps the line of requests waiting for the transfer
// control: they go out one at a time, in the order they joined, but for
// the stops, which go next.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "platform/apartment.hpp"
#include "platform/transfer_control.hpp"

namespace torvik::link {

class Link;

struct PendingRequest {
  std::int16_t state = 0;   // the last state its transfer reported
  std::string data;         // its reply, once completed
  unsigned status = 0;      // the reply's HTTP status, once completed
  bool ended = false;       // its transfer has stopped executing
  bool superseded = false;  // cancelled to make way for another request
  // When its sending began and when its answer began to arrive, on the
  // apartment clock's microsecond scale.
  std::optional<std::int64_t> sent_us;
  std::optional<std::int64_t> answered_us;
  // After the error state: the transfer control's number and text for it.
  std::int32_t error_number = 0;
  std::string error_text;
};

// A request waiting for its turn on the transfer control.
struct Ticket {
  bool stop = false;    // goes ahead of every ticket that is not a stop
  bool motion = false;  // an abort cancels it while it waits
  bool cancelled = false;
  std::int32_t cancel_number = 0;  // the error its call raises then
  std::string cancel_message;
};

class InetForm {
 public:
  static constexpr std::uint32_t kWatchdogTimerId = 1;
  static constexpr std::int64_t kWatchdogPeriodMs = 3000;

  explicit InetForm(Link& link);

  platform::TransferControl& Inet1() { return inet1_; }

  // The request whose transfer runs now, if any.
  void Begin(PendingRequest& request) {
    active_ = &request;
    active_call_ = platform::Apartment::Current().CurrentCallId();
  }
  // Its call has read its outcome (or gone): the next request may start.
  void End(PendingRequest& request);
  // A request whose transfer has ended and whose call has not yet read its
  // outcome: the next request waits for that, so that what the call does
  // with the answer (a pulse reserving the link for its stop, a slew's next
  // command) comes before the next call's request goes out.
  // Only a call's fiber can be waited for: code at the root that sends a
  // request from inside another's wait (an event of a test) is on the
  // reader's own stack.
  bool ReplyUnread() const { return unread_ != nullptr && unread_call_ != 0; }
  // Cancels the transfer under way; the request it belonged to ends
  // superseded.
  void CancelTransfer();

  // The watchdog belongs to the request at the front that armed it: one
  // that loses the front to a stop must not stop the stop's watchdog.
  void StartWatchdog(const void* owner);
  void StopWatchdog(const void* owner);
  // How often the watchdog has fired: the request that armed it tells its
  // own firing by this, not by g_InetWait, which the other requests set.
  std::uint64_t WatchdogFirings() const { return watchdog_firings_; }

  // The line. Tickets join at its end, stops after the stops already in
  // it; the front one waits for the transfer still running, the rest for
  // their turn.
  void Join(Ticket& ticket);
  void Leave(Ticket& ticket);
  bool AtFront(const Ticket& ticket) const { return !line_.empty() && line_.front() == &ticket; }
  std::size_t Waiting() const { return line_.size(); }
  // Ends the wait of every ticket that `which` picks, with the error its
  // call then raises; returns how many.
  template <class Which>
  std::size_t CancelWaiting(Which which, std::int32_t number, const std::string& message) {
    std::size_t cancelled = 0;
    for (Ticket* ticket : line_) {
      if (ticket->cancelled || !which(*ticket)) continue;
      ticket->cancelled = true;
      ticket->cancel_number = number;
      ticket->cancel_message = message;
      ++cancelled;
    }
    if (cancelled > 0) LineChanged();
    return cancelled;
  }
  // A stop due at due_us (a pulse's end): until it is released, a request
  // that would likely still be running then does not start, so that the
  // stop finds the link free. One per owner.
  void ReserveForStop(const void* owner, std::int64_t due_us);
  void ReleaseStopReservation(const void* owner);
  // Whether a request starting at now_us should wait for a stop reserved;
  // the moment to look again when so.
  std::optional<std::int64_t> HoldBackUntil(std::int64_t now_us) const;
  // How long a request took, for the estimate of the next one's length.
  void NoteRequestTime(std::int64_t us);

  // The front ticket and the request in flight wait here: woken by the
  // transfer's events and the watchdog.
  platform::Waitlist& transfer_waiters() { return transfer_waiters_; }
  // The other tickets wait here: woken when the line changes.
  platform::Waitlist& line_waiters() { return line_waiters_; }

  void Inet1_StateChanged(std::int16_t state);
  void WatchdogTimer();

 private:
  void LineChanged();

  Link& link_;
  platform::TransferControl inet1_;
  PendingRequest* active_ = nullptr;
  std::uint64_t active_call_ = 0;
  PendingRequest* unread_ = nullptr;
  std::uint64_t watchdog_firings_ = 0;
  const void* watchdog_owner_ = nullptr;
  std::uint64_t unread_call_ = 0;  // the call that will read it; 0: the root
  std::deque<Ticket*> line_;
  std::map<const void*, std::int64_t> stops_reserved_;
  std::int64_t request_estimate_us_ = 0;
  platform::Waitlist transfer_waiters_;
  platform::Waitlist line_waiters_;
};

}  // namespace torvik::link
