// The hidden form of the request cycle: it holds the process's one
// transfer control and owns the request watchdog's timer. It is loaded by
// the first creation of a driver object and stays for the life of the
// process.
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
#include <optional>
#include <string>

#include "platform/apartment.hpp"
#include "platform/transfer_control.hpp"

namespace torvik::link {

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

  // Loads the form on first use; nothing happens when it is loaded.
  static void Load();
  static bool IsLoaded();
  static InetForm& Instance();  // loads it if need be
  static void Unload();         // tests only: as a new process has it

  platform::TransferControl& Inet1() { return inet1_; }

  // The request whose transfer runs now, if any.
  void Begin(PendingRequest& request) { active_ = &request; }
  void End(PendingRequest& request) {
    if (active_ == &request) active_ = nullptr;
  }
  // Cancels the transfer under way; the request it belonged to ends
  // superseded.
  void CancelTransfer();

  void StartWatchdog();
  void StopWatchdog();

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
  // The front ticket and the request in flight wait here: woken by the
  // transfer's events and the watchdog.
  platform::Waitlist& transfer_waiters() { return transfer_waiters_; }
  // The other tickets wait here: woken when the line changes.
  platform::Waitlist& line_waiters() { return line_waiters_; }

  void Inet1_StateChanged(std::int16_t state);
  void WatchdogTimer();

 private:
  InetForm();

  void LineChanged();

  platform::TransferControl inet1_;
  PendingRequest* active_ = nullptr;
  std::deque<Ticket*> line_;
  platform::Waitlist transfer_waiters_;
  platform::Waitlist line_waiters_;
};

}  // namespace torvik::link
