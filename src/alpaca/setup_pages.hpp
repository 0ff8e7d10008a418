// A telescope's setup page and log page, as the server serves them; each
// telescope the server has has its own.
//
// Alpaca stands below the driver, so it never sees the setup dialog's
// logic: it gets a form session (platform/form.hpp) from the factory that
// `torvik serve` hands it, which makes the driver's SetupSession for the
// driver object behind that telescope. The page sends the user's edits and
// an action; the session runs on the apartment and answers with the
// controls' new state and the boxes to show. The log page reads a
// LogFeed, which the process fills from the driver's trace.
//
// One page holds the dialog at a time: a second browser is told so and
// may take over, and the page that lost it can change nothing any more.
// Every change carries the token of the page it came from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alpaca/call_gate.hpp"
#include "platform/form.hpp"
#include "platform/http_server_support.hpp"

namespace torvik::alpaca {

// The trace lines and the boxes nobody saw, for the log page; filled from
// any thread, read by the HTTP threads. Lines are numbered from 1.
class LogFeed {
 public:
  static constexpr std::size_t kLimit = 5000;

  void AppendLine(std::string line);
  void AppendBox(std::string text);

  struct Batch {
    std::uint64_t last = 0;          // the number of the newest line
    std::vector<std::string> lines;  // after the asked-for number, oldest first
    std::vector<std::string> boxes;  // all of them, oldest first
  };
  Batch After(std::uint64_t after) const;
  // Waits until there is a line after `after`, at most `limit`, or until
  // the wait is ended for `caller` (its client went, the server needs the
  // room or stops).
  boost::asio::awaitable<Batch> WaitAfter(std::uint64_t after, std::chrono::milliseconds limit,
                                          const Caller* caller = nullptr);

 private:
  struct Waiter;
  void WakeWaiters();

  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::uint64_t last_ = 0;
  std::deque<std::string> boxes_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// The tokens a server gave its pages (the setup page's, the panel's), one
// per page loaded; from any thread. Loading a page costs nothing but a GET
// (an <img> on any site will do), so what is kept is bounded per peer
// address, and a peer past its bound loses its own tokens, not another's:
// first those no page has used yet, oldest first, then the one used least
// lately. Past the bound of all, the peer holding the most loses one.
// A page in use keeps its token however many pages others load.
class PageTokens {
 public:
  static constexpr std::size_t kPerPeer = 16;
  static constexpr std::size_t kLimit = 256;

  // `peer`: the address the page went to, as text; empty when not known.
  std::string Issue(std::string_view peer = {});
  // A token given and kept; knowing it counts as the page's use of it.
  bool Knows(std::string_view token) const;

 private:
  struct Kept {
    std::string token;
    std::string peer;
    std::uint64_t issued = 0;
    std::uint64_t used = 0;  // 0: not yet
  };
  // Under mutex_: drops the least worth keeping of `peer`'s.
  void DropOneOf(std::string_view peer);

  mutable std::mutex mutex_;
  mutable std::vector<Kept> kept_;
  mutable std::uint64_t clock_ = 0;
};

struct SetupPageOptions {
  // Makes the dialog's session, on the apartment; empty: the page only
  // shows the device.
  std::function<std::unique_ptr<platform::FormSession>()> make_session;
  // The clients that hold the connection, on the apartment.
  std::function<std::vector<std::string>()> connection_holders;
  LogFeed* log = nullptr;
  // The trace switch for this run, on the apartment.
  std::function<bool()> trace_on;
  std::function<void(bool)> set_trace;
};

// The dialog's side on the apartment: one session at a time, the page
// tokens, the holder. Every member runs on the apartment.
class SetupDialogPages {
 public:
  explicit SetupDialogPages(SetupPageOptions options) : options_(std::move(options)) {}

  bool enabled() const { return static_cast<bool>(options_.make_session); }
  LogFeed* log() const { return options_.log; }
  // The Alpaca calls to this telescope, one line each, for the log page.
  LogFeed& calls() { return calls_; }

  // A new token for a page being served to `peer`; from any thread.
  std::string IssueToken(std::string_view peer = {});
  bool KnowsToken(std::string_view token) const;

  // The JSON answer to one page request; `request` is the page's JSON.
  boost::json::value Act(const boost::json::value& request);
  boost::json::value Trace(const boost::json::value& request);
  // The server is stopping: an open dialog closes, as its page's Cancel
  // would, and lets the driver object go.
  void CloseSession();

 private:
  boost::json::value Answer(const platform::FormSnapshot& snapshot) const;

  SetupPageOptions options_;
  LogFeed calls_;
  PageTokens tokens_;
  std::unique_ptr<platform::FormSession> session_;
  std::string holder_;
};

// The pages load nothing from elsewhere and may not be framed by others.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; style-src 'self'; frame-ancestors 'none'; form-action 'self'";

// A request that changes something through the pages must come from the
// pages themselves: a browser names the page's origin in Origin, and a
// page of another site cannot forge it.
bool SameOrigin(const platform::HttpRequest& request);

// The setup page of the server, with its links to the server's other
// pages and the clients that hold the connection; or of an in-process
// driver's SetupDialog, a page alone.
enum class SetupPageKind { Server, InProcess };

// Which of the server's telescopes a page is for: its links and its label.
struct PageDevice {
  std::size_t number = 0;
  std::string name;  // none: the page names only the number
};

// The pages themselves.
std::string SetupPageHtml(std::string_view token, std::string_view caption,
                          SetupPageKind kind = SetupPageKind::Server,
                          const PageDevice& device = {});
std::string LogPageHtml(std::string_view token, const PageDevice& device = {});

// /setup/v1/telescope/N/setup and /setup/v1/telescope/N/log.
std::string SetupPagePath(std::size_t device_number);
std::string LogPagePath(std::size_t device_number);

}  // namespace torvik::alpaca
