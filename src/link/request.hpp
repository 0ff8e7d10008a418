// The request cycle: every controller command is one GET, synchronous for
// its caller and asynchronous underneath. The cycle pumps the apartment
// while it waits, first (for at most the watchdog's 3 s) for a transfer
// still running, then for its own.
//
// The link owns the process's transfer state: the one transfer control on
// the hidden form, the reply buffer, the wait flag and the request
// time-out. The driver above sets the time-out from its settings and
// decides what a request's outcome means for its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::link {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10'000};

struct LinkState {
  std::string g_InetData;        // the reply of the latest completed transfer
  std::int16_t g_InetState = 0;  // the latest state the transfer control reported
  bool g_InetWait = false;       // a request is waiting for the transfer before it
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
};

LinkState& ProcessLinkState();

// The transfer's own time-out for every request from now on, whether or
// not the hidden form is loaded yet.
void SetRequestTimeout(std::chrono::milliseconds timeout);

// The link as a new process has it: default state, the form unloaded.
void ResetProcessState();

enum class RequestOutcome {
  Answered,    // the controller sent a page (whatever its status)
  Failed,      // the transfer ended in its error state
  Superseded,  // another request cancelled this one's transfer to run its own
};

struct RequestResult {
  RequestOutcome outcome = RequestOutcome::Failed;
  std::string data;  // the page, cut at 4096 bytes; "" unless answered
};

// One GET of http://address[:port]/command. `command` and `verb` must
// already be fit to send; the transfer control refuses what is not.
RequestResult Request(std::string_view address, std::uint16_t port, std::string_view command,
                      std::string_view verb);

}  // namespace torvik::link
