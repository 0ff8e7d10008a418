// The request cycle: every controller command is one GET, synchronous for
// its caller and asynchronous underneath. A request joins the line of the
// transfer control and waits for its turn; at the front it waits (for at
// most the watchdog's 3 s) for a transfer still running, then for its own.
// The calls waiting meanwhile are suspended, so other calls go on.
//
// A Link is one controller's transfer state: the one transfer control on
// its hidden form, the reply buffer, the wait flag, the request time-out
// and the line of requests. Each mount's context owns one, so a hung
// controller holds only its own mount's requests; the objects made
// in-process share the default one, one transfer control per process. The
// driver above sets the time-out from its settings and decides what a
// request's outcome means for its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::diag {
struct Diagnostics;
}

namespace torvik::link {

class InetForm;

// The controller answers in tens of milliseconds on its LAN; a request
// still unanswered after 3 s is not coming. Other clients' requests wait
// for a hung one for at most the watchdog's 3 s and then one time-out of
// their own, so this bounds how long a hung controller can keep any
// client waiting: about 6 s, not the 13 s of a 10 s time-out.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{3'000};

struct LinkState {
  // What the link shows of itself to the trace and to tests: each request
  // keeps its own reply and state, which are what the driver reads.
  std::int16_t g_InetState = 0;  // the latest state the transfer control reported
  bool g_InetWait = false;       // a request is waiting for the transfer before it
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
};

enum class RequestOutcome {
  Answered,    // the controller sent a page (whatever its status)
  Failed,      // the transfer ended in its error state
  Superseded,  // another request cancelled this one's transfer to run its own
  Cancelled,   // taken out of the line before it was sent
};

struct RequestOptions {
  // A stop: it goes next, ahead of every request waiting that is not a
  // stop, and nothing cancels it.
  bool stop = false;
  // It moves the mount, or changes how it moves: an abort cancels it while
  // it waits, and it is dropped when its call's client has gone.
  bool motion = false;
};

struct RequestResult {
  RequestOutcome outcome = RequestOutcome::Failed;
  std::string data;     // the page, cut at 4096 bytes; "" unless answered
  unsigned status = 0;  // the page's HTTP status when answered
  // When failed: the transfer control's error number (platform::kInet...)
  // and its text ("Unable to connect to remote host: Connection refused").
  // When cancelled: the error number its call raises, and the text.
  std::int32_t error_number = 0;
  std::string error_text;
  // When the command was handed to the network, and when the controller's
  // answer (its header) arrived, which is after the controller read the
  // command: on the apartment clock's microsecond scale, nothing when it
  // did not happen.
  std::optional<std::int64_t> sent_us;
  std::optional<std::int64_t> answered_us;
  // The time-out the request ran under, for the words of a timed-out one.
  std::chrono::milliseconds request_timeout{0};
};

// What went wrong with a request, in words for an error description: the
// transfer's own error text, the time-out, a superseded request, or a page
// that is not the controller's (no "<!--" ... "-->" comment). Nothing when
// the controller answered with its page.
std::optional<std::string> DescribeFailure(const RequestResult& result);

// For a command that moves the mount (or changes how it moves), whose
// effect nothing else would report: what kept the controller from taking
// it, in words. A failed or cancelled request, an HTTP error status, a
// page that is not the controller's, or its refusal ("ERROR=" in the
// comment) all count; the polls go on counting error pages as answers.
std::optional<std::string> DescribeRefusal(const RequestResult& result);

class Link {
 public:
  // The trace lines and the errors of its requests go to `diag`, which
  // must outlive the link (both are members of one mount's context).
  explicit Link(diag::Diagnostics& diag);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  LinkState& state() { return state_; }
  diag::Diagnostics& diag() { return diag_; }

  // The transfer's own time-out for every request from now on, whether or
  // not the hidden form is loaded yet.
  void SetRequestTimeout(std::chrono::milliseconds timeout);

  // As a new process has it: default state, the form unloaded. Only
  // between objects: no request may be under way.
  void Reset();

  // One GET of http://address[:port]/command. `command` and `verb` must
  // already be fit to send; the transfer control refuses what is not.
  RequestResult Request(std::string_view address, std::uint16_t port, std::string_view command,
                        std::string_view verb, RequestOptions options = {});

  // Takes the motion requests waiting in the line out of it (not the one
  // in flight, nor stops): each ends Cancelled with this error. Returns
  // how many.
  std::size_t CancelWaitingMotion(std::int32_t number, const std::string& message);
  // The same for every request waiting but the stops: the program is going.
  std::size_t CancelWaitingRequests(std::int32_t number, const std::string& message);
  // A stop is due at due_us on the apartment clock (a guide pulse's end):
  // until it is released, a request that would likely still be running
  // then waits, so that the stop finds the link free. One per owner.
  void ReserveForStop(const void* owner, std::int64_t due_us);
  void ReleaseStopReservation(const void* owner);

  // Requests waiting for their turn now.
  std::size_t RequestsWaiting() const;

  // Opens the connection for the next request to address:port now, so
  // that when it is made only the sending remains: for a command that must
  // reach the controller at a given moment, such as the end of a guide
  // pulse. Returns at once; the request that follows works the same
  // either way.
  void Preconnect(std::string_view address, std::uint16_t port);

  // The hidden form, loaded by its first use; it stays until Reset.
  InetForm& Form();
  bool FormLoaded() const { return form_ != nullptr; }

 private:
  diag::Diagnostics& diag_;
  LinkState state_;
  std::unique_ptr<InetForm> form_;
};

// The link of the objects made in-process (the default context's), with
// the default diagnostics.
Link& DefaultLink();
LinkState& ProcessLinkState();  // DefaultLink().state()

}  // namespace torvik::link
