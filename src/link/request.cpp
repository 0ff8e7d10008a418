#include "link/request.hpp"

#include <algorithm>

#include "automation/variant.hpp"
#include "diag/switches.hpp"
#include "diag/trace.hpp"
#include "link/inet_form.hpp"
#include "platform/apartment.hpp"

namespace torvik::link {
namespace {

using automation::Variant;

constexpr std::uint16_t kHttpPort = 80;

// Ends the request's part in the transfer form, however the cycle is left.
struct RequestScope {
  InetForm& form;
  PendingRequest& request;
  ~RequestScope() { form.End(request); }
};

std::string Url(std::string_view address, std::uint16_t port, std::string_view command) {
  std::string url = "http://" + std::string(address);
  if (port != kHttpPort) url += ":" + std::to_string(port);
  url += '/';
  url += command;
  return url;
}

}  // namespace

Link::Link(diag::Diagnostics& diag) : diag_(diag) {}

Link::~Link() = default;

Link& DefaultLink() {
  static Link link(diag::DefaultDiagnostics());
  return link;
}

LinkState& ProcessLinkState() {
  return DefaultLink().state();
}

void Link::SetRequestTimeout(std::chrono::milliseconds timeout) {
  state_.request_timeout = timeout;
  // The form outlives the driver objects; a later creation's setting must
  // still reach the transfer control it built.
  if (form_) form_->Inet1().options().request_timeout = timeout;
}

void Link::Reset() {
  state_ = LinkState{};
  form_.reset();
}

InetForm& Link::Form() {
  if (!form_) form_ = std::make_unique<InetForm>(*this);
  return *form_;
}

std::optional<std::string> DescribeFailure(const RequestResult& result) {
  switch (result.outcome) {
    case RequestOutcome::Superseded:
      return "the request was cancelled to make way for another one";
    case RequestOutcome::Cancelled:
      return "it was not sent: " + result.error_text;
    case RequestOutcome::Failed:
      if (result.error_number == platform::kInetTimedOut) {
        return "no answer within the request time-out of " +
               std::to_string(result.request_timeout.count()) + " ms (timed out)";
      }
      if (result.error_text.empty()) return "the request failed";
      return result.error_text;
    case RequestOutcome::Answered:
      break;
  }
  // The controller always answers with its comment; an HTTP error page or
  // another server's page has none.
  const auto open = result.data.find("<!--");
  if (open == std::string::npos || result.data.find("-->", open) == std::string::npos) {
    return "a bad reply: the page is not the controller's (it has no <!-- --> comment)";
  }
  return std::nullopt;
}

std::optional<std::string> DescribeRefusal(const RequestResult& result) {
  if (result.outcome == RequestOutcome::Answered && (result.status < 200 || result.status > 299)) {
    return "the controller answered with HTTP status " + std::to_string(result.status);
  }
  if (auto failure = DescribeFailure(result)) return failure;
  // The reason runs to the next "&" or the comment's end.
  const auto at = result.data.find("ERROR=");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + 6;
  const auto to = std::min(result.data.find('&', from), result.data.find("-->", from));
  return "the controller refused it (ERROR=" +
         result.data.substr(from, std::min(to, result.data.size()) - from) + ")";
}

RequestResult Link::Request(std::string_view address, std::uint16_t port, std::string_view command,
                            std::string_view verb, RequestOptions options) {
  LinkState& state = state_;
  InetForm& form = Form();
  platform::TransferControl& inet = form.Inet1();
  platform::Apartment& apartment = platform::Apartment::Current();

  // The turn: requests go in the order they joined, stops first. The front
  // one waits for a transfer still running, with the watchdog to end a
  // hung one after 3 s; a stop joining meanwhile takes the front from it,
  // and it waits its turn again.
  Ticket ticket{.stop = options.stop, .motion = options.motion};
  form.Join(ticket);
  struct LeaveLine {
    InetForm& form;
    Ticket& ticket;
    bool watchdog = false;
    ~LeaveLine() {
      if (watchdog) form.StopWatchdog(&ticket);
      form.Leave(ticket);
    }
  } leave{form, ticket};
  bool waited = false;
  std::int64_t held_until = -1;
  std::uint64_t armed_at = 0;
  struct Unhold {
    platform::Apartment& apartment;
    const Ticket& ticket;
    ~Unhold() { apartment.KillTimer(&ticket, 0); }
  } unhold{apartment, ticket};
  while (!ticket.cancelled) {
    if (ticket.motion && !ticket.stop && apartment.CurrentCallAbandoned()) {
      ticket.cancelled = true;
      ticket.cancel_number = 0;
      ticket.cancel_message = "its client hung up before it was sent";
      break;
    }
    const bool front = form.AtFront(ticket);
    if (front && !inet.StillExecuting() && form.ReplyUnread()) {
      apartment.WaitOn(form.transfer_waiters());
      continue;
    }
    if (front && !ticket.stop && !inet.StillExecuting()) {
      // A pulse's stop is due before this request would be done: it goes
      // first, so that the pulse ends on time.
      if (const auto until = form.HoldBackUntil(apartment.clock().NowUs())) {
        if (held_until != *until) {
          held_until = *until;
          apartment.SetTimerAt(&ticket, 0, *until, 1'000, [&] {
            apartment.KillTimer(&ticket, 0);
            apartment.Wake(form.transfer_waiters());
          });
        }
        apartment.WaitOn(form.transfer_waiters());
        continue;
      }
    }
    if (front) {
      if (!inet.StillExecuting()) break;
      if (leave.watchdog && form.WatchdogFirings() != armed_at) break;  // it fired
      if (!leave.watchdog) {
        state.g_InetWait = true;
        form.StartWatchdog(&ticket);
        leave.watchdog = true;
        armed_at = form.WatchdogFirings();
      }
    } else if (leave.watchdog) {
      form.StopWatchdog(&ticket);
      leave.watchdog = false;
    }
    apartment.WaitOn(front ? form.transfer_waiters() : form.line_waiters());
    if (!waited) {
      diag::DebugLog(diag_, "CommandString", "waiting", Variant());
      waited = true;
    }
  }
  if (ticket.cancelled) {
    RequestResult result;
    result.outcome = RequestOutcome::Cancelled;
    result.error_number = ticket.cancel_number;
    result.error_text = ticket.cancel_message;
    result.request_timeout = state.request_timeout;
    return result;
  }
  if (leave.watchdog) {
    form.StopWatchdog(&ticket);
    leave.watchdog = false;
  }
  // The next one may take the front now: it waits for this transfer.
  form.Leave(ticket);
  state.g_InetWait = false;
  form.CancelTransfer();
  if (waited) diag::DebugLog(diag_, "CommandString", "waiting done", Variant());

  diag::DebugLog(diag_, "CommandString", "", Variant(std::string(command)));
  form.CancelTransfer();

  PendingRequest request;
  form.Begin(request);
  RequestScope scope{form, request};
  inet.Execute(Url(address, port, command), verb);
  while (!request.ended) apartment.WaitOn(form.transfer_waiters());
  if (request.sent_us) form.NoteRequestTime(apartment.clock().NowUs() - *request.sent_us);

  RequestResult result;
  result.request_timeout = state.request_timeout;
  result.sent_us = request.sent_us;
  result.answered_us = request.answered_us;
  if (request.superseded) {
    // No reply came for this command, and the link is as the request that
    // cancelled it left it.
    result.outcome = RequestOutcome::Superseded;
  } else if (request.state == platform::kIcError) {
    result.outcome = RequestOutcome::Failed;
    result.error_number = request.error_number;
    result.error_text = request.error_text;
  } else {
    result.outcome = RequestOutcome::Answered;
    result.data = request.data;
    result.status = request.status;
  }
  state.g_InetState = 0;
  diag::DebugLog(diag_, "CommandString", "", Variant(request.data));
  return result;
}

std::size_t Link::CancelWaitingMotion(std::int32_t number, const std::string& message) {
  if (!form_) return 0;
  return form_->CancelWaiting([](const Ticket& ticket) { return ticket.motion && !ticket.stop; },
                              number, message);
}

std::size_t Link::CancelWaitingRequests(std::int32_t number, const std::string& message) {
  if (!form_) return 0;
  return form_->CancelWaiting([](const Ticket& ticket) { return !ticket.stop; }, number, message);
}

void Link::ReserveForStop(const void* owner, std::int64_t due_us) {
  Form().ReserveForStop(owner, due_us);
}

void Link::ReleaseStopReservation(const void* owner) {
  if (form_) form_->ReleaseStopReservation(owner);
}

std::size_t Link::RequestsWaiting() const {
  return form_ ? form_->Waiting() : 0;
}

void Link::Preconnect(std::string_view address, std::uint16_t port) {
  Form().Inet1().Preconnect(Url(address, port, ""));
}

}  // namespace torvik::link
