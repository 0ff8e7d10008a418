/*
 * Runs a telescope's setup dialog and log page on the server side and builds the HTML of both. A
 * page is written with a token from PageTokens; its JSON requests then reach Act, which hands the
 * edits to the one open form session and turns the resulting snapshot into JSON. The session and
 * its holder have no lock and rely on the apartment thread, while LogFeed and PageTokens guard
 * their state with a mutex because several threads use them. Log readers sleep on a timer that an
 * appended line or box cuts short. Act needs a "load" before other actions have an effect.
 */
#include "alpaca/setup_pages.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>
#include <map>
#include <utility>

#include "alpaca/pages.hpp"
#include "alpaca/unique_id.hpp"

namespace torvik::alpaca {

namespace json = boost::json;
namespace asio = boost::asio;

// ---- The log feed --------------------------------------------------------------

struct LogFeed::Waiter {
  // The timer is bound to the waiting coroutine's executor, which is where WakeWaiters posts to.
  // The coroutine owns the waiter and the feed holds a weak pointer, so an entry whose wait is
  // over simply fails to lock.
  explicit Waiter(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
};

// last_ counts every line ever appended and never goes back, while lines_ keeps the newest kLimit
// of them. Both change under one lock, because After works out line numbers from the pair.
void LogFeed::AppendLine(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    ++last_;
    if (lines_.size() > kLimit) lines_.pop_front();
  }
  // Called after the lock's scope has ended: WakeWaiters takes mutex_ itself, and a std::mutex
  // cannot be locked twice by one thread.
  WakeWaiters();
}

// Boxes have no number and leave last_ as it is. A reader woken by one gets an unchanged last,
// perhaps no lines, and the full list of boxes.
void LogFeed::AppendBox(std::string text) {
  {
    std::lock_guard lock(mutex_);
    boxes_.push_back(std::move(text));
    if (boxes_.size() > kLimit) boxes_.pop_front();
  }
  WakeWaiters();
}

// A timer belongs to its coroutine's thread: it is cancelled there.
void LogFeed::WakeWaiters() {
  // The list is swapped out under the lock and worked through outside it, so each waiter is woken
  // once and appending threads are not held up by the posts. The swap also clears out entries of
  // waits that timed out earlier.
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (const auto& weak : waiters) {
    if (auto waiter = weak.lock()) {
      // A time in the past ends a wait that has started and one that
      // has not started yet alike.
      asio::post(waiter->timer.get_executor(),
                 [waiter] { waiter->timer.expires_at(asio::steady_timer::time_point::min()); });
    }
  }
}

// Returns at once with what is kept. When after is at or past the newest line, lines stays empty
// and last still tells the reader where the feed stands.
LogFeed::Batch LogFeed::After(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  Batch batch;
  batch.last = last_;
  // The number of the oldest line still kept. With last_ 7000 and 5000 lines kept it is 2001: a
  // reader at 6998 gets indexes 4998 and 4999, and one at 100 starts at 2001, the lines between
  // being gone. For a new feed it is 1, past last_ 0, so the loop does not run.
  const std::uint64_t first = last_ - lines_.size() + 1;
  for (std::uint64_t n = std::max(after + 1, first); n <= last_; ++n) {
    batch.lines.push_back(lines_[static_cast<std::size_t>(n - first)]);
  }
  batch.boxes.assign(boxes_.begin(), boxes_.end());
  return batch;
}

asio::awaitable<LogFeed::Batch> LogFeed::WaitAfter(std::uint64_t after,
                                                   std::chrono::milliseconds limit,
                                                   const Caller* caller) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  bool wait = false;
  {
    // The test and the registration share one lock. Otherwise a line appended between them would
    // find no waiter to wake, and the reader would sleep for the whole limit with that line
    // already there.
    std::lock_guard lock(mutex_);
    if (last_ <= after) {
      // The limit is set before the waiter becomes visible in the list. Set later, it could
      // overwrite the past expiry that a wake-up had already put there, and the wake-up would be
      // lost.
      waiter->timer.expires_after(limit);
      waiters_.push_back(waiter);
      wait = true;
    }
  }
  if (wait && caller != nullptr) {
    // The callback holds the waiter weakly, so a caller that outlives this wait does not keep the
    // timer alive. It posts for the same reason as WakeWaiters: the end may be called from another
    // thread.
    caller->OnEnd([weak = std::weak_ptr<Waiter>(waiter)] {
      if (auto ended = weak.lock()) {
        asio::post(ended->timer.get_executor(),
                   [ended] { ended->timer.expires_at(asio::steady_timer::time_point::min()); });
      }
    });
  }
  if (wait) {
    boost::system::error_code ignored;
    // Moving the expiry cancels a wait in progress, which reports operation_aborted. That is the
    // normal way to be woken, so the code is taken as a value instead of being thrown into the
    // coroutine.
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Time-out, new line, new box and ended caller all finish here. Reading afresh picks up
  // everything appended since the wait began, not just the line that woke it.
  co_return After(after);
}

// ---- The dialog's side ---------------------------------------------------------

namespace {

std::string_view ButtonsName(platform::MsgBoxButtons buttons) {
  switch (buttons) {
    case platform::MsgBoxButtons::Ok:
      return "ok";
    case platform::MsgBoxButtons::OkCancel:
      return "okcancel";
    case platform::MsgBoxButtons::AbortRetryIgnore:
      return "abortretryignore";
    case platform::MsgBoxButtons::YesNoCancel:
      return "yesnocancel";
    case platform::MsgBoxButtons::YesNo:
      return "yesno";
    case platform::MsgBoxButtons::RetryCancel:
      return "retrycancel";
  }
  // Reached only by a value outside the enumeration, which then gets the plain single-button box.
  return "ok";
}

std::string_view IconName(platform::MsgBoxIcon icon) {
  switch (icon) {
    case platform::MsgBoxIcon::None:
      return "";
    case platform::MsgBoxIcon::Error:
      return "error";
    case platform::MsgBoxIcon::Question:
      return "question";
    case platform::MsgBoxIcon::Exclamation:
      return "exclamation";
    case platform::MsgBoxIcon::Information:
      return "information";
  }
  return "";
}

// One shape for both notices and the question, so the page can show either in the same way.
json::object Box(const platform::MessageBoxRequest& box) {
  return {{"text", box.text},
          {"title", box.title},
          {"buttons", ButtonsName(box.buttons)},
          {"icon", IconName(box.icon)}};
}

// A missing key and a value of another type both read as an empty string, so Act need not tell
// them apart or handle an exception.
std::string TextOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Collects what the page changed, by control name. Groups and entries of the wrong type are
// skipped one by one, so a bad entry does not cost the others.
platform::FormEdits EditsOf(const json::object& request) {
  platform::FormEdits edits;
  if (const auto* texts = request.if_contains("texts"); texts && texts->is_object()) {
    for (const auto& [name, text] : texts->as_object()) {
      if (text.is_string()) edits.texts[std::string(name)] = std::string(text.as_string());
    }
  }
  if (const auto* values = request.if_contains("values"); values && values->is_object()) {
    for (const auto& [name, value] : values->as_object()) {
      // Check states are reduced to 0 or 1: 5 and -1 both become 1. A JSON true or 1.0 is not an
      // int64 and is left out.
      if (value.is_int64()) edits.values[std::string(name)] = value.as_int64() != 0 ? 1 : 0;
    }
  }
  if (const auto* lists = request.if_contains("lists"); lists && lists->is_object()) {
    for (const auto& [name, index] : lists->as_object()) {
      // The range is tested on the 64-bit number, before the cast: 4294967297 would otherwise
      // narrow to 1 and pass as a real index.
      if (index.is_int64() && index.as_int64() >= 0 && index.as_int64() < 1000) {
        edits.list_indexes[std::string(name)] = static_cast<int>(index.as_int64());
      }
    }
  }
  return edits;
}

}  // namespace

// Makes room first and then adds, so kept_ never exceeds kLimit and no peer exceeds kPerPeer.
// Peers without a known address share the empty name and therefore one allowance.
std::string PageTokens::Issue(std::string_view peer) {
  std::string token = NewUniqueId();
  std::lock_guard lock(mutex_);
  const auto mine = static_cast<std::size_t>(std::count_if(
      kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.peer == peer; }));
  // The peer's own bound is tested first. With 256 tokens kept, a peer holding 16 loses one of its
  // own, while a peer holding 3 makes the largest holder lose one.
  if (mine >= kPerPeer) {
    DropOneOf(peer);
  } else if (kept_.size() >= kLimit) {
    std::map<std::string_view, std::size_t> held;
    for (const Kept& kept : kept_) ++held[kept.peer];
    // Among peers holding equally many, max_element takes the first, which in this map is the one
    // whose address sorts lowest as text.
    const auto most = std::max_element(
        held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // The map's keys are views into the peer strings in kept_, which DropOneOf is about to erase
    // from; the copy does not depend on them.
    DropOneOf(std::string(most->first));
  }
  // clock_ is a counter, not a time. Issues and uses draw from the same one, so its values are
  // unique and give a strict order.
  kept_.push_back({token, std::string(peer), ++clock_, 0});
  return token;
}

void PageTokens::DropOneOf(std::string_view peer) {
  // Unused ones (used 0) sort first, oldest first; then the least lately used.
  const auto worth = [](const Kept& kept) { return std::pair(kept.used, kept.issued); };
  // With tokens issued at 1 (used at 9), 3 and 5 (both unused), the pairs are (9,1), (0,3) and
  // (0,5), and the one issued at 3 goes. A peer with no tokens leaves least at the end and nothing
  // is erased.
  auto least = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->peer == peer && (least == kept_.end() || worth(*it) < worth(*least))) least = it;
  }
  if (least != kept_.end()) kept_.erase(least);
}

// Const to its callers, yet it moves the token to the back of the dropping order; that is why
// kept_ and clock_ are mutable.
bool PageTokens::Knows(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  for (Kept& kept : kept_) {
    if (kept.token == token) {
      kept.used = ++clock_;
      return true;
    }
  }
  return false;
}

// Touches only tokens_, which has its own lock, and none of the session state, so it need not run
// on the apartment.
std::string SetupDialogPages::IssueToken(std::string_view peer) {
  return tokens_.Issue(peer);
}

bool SetupDialogPages::KnowsToken(std::string_view token) const {
  return tokens_.Knows(token);
}

// Turns a snapshot into the page's JSON. Parts a control or snapshot does not have (list, status,
// question) are left out rather than sent as null, while the arrays are always there, even when
// empty.
json::value SetupDialogPages::Answer(const platform::FormSnapshot& snapshot) const {
  json::object controls;
  for (const auto& [name, control] : snapshot.controls) {
    json::object c{{"text", control.text}, {"value", control.value}, {"enabled", control.enabled}};
    if (control.list_index) c["list"] = *control.list_index;
    if (control.status) c["status"] = *control.status;
    controls[name] = std::move(c);
  }
  json::array notices;
  for (const auto& box : snapshot.notices) notices.push_back(Box(box));
  json::array opened;
  for (const auto& link : snapshot.opened) opened.push_back(json::value(link));
  json::object out{{"controls", std::move(controls)},
                   {"notices", std::move(notices)},
                   {"opened", std::move(opened)},
                   {"busy", snapshot.busy},
                   {"closed", snapshot.closed}};
  if (snapshot.question) out["question"] = Box(*snapshot.question);
  json::array holders;
  // Asked anew for every answer, so the page's list of clients is refreshed by whatever it does.
  if (options_.connection_holders) {
    for (const auto& holder : options_.connection_holders()) holders.push_back(json::value(holder));
  }
  out["holders"] = std::move(holders);
  return out;
}

// Handles one page request, which must be a JSON object. Apart from "load", an action reaches the
// session only if its token is the holder's.
json::value SetupDialogPages::Act(const json::value& request_value) {
  const json::object& request = request_value.as_object();
  const std::string token = TextOf(request, "token");
  const std::string action = TextOf(request, "action");
  const bool takeover = request.contains("takeover") && request.at("takeover").is_bool() &&
                        request.at("takeover").as_bool();
  // A session that has closed since the last request is dropped first; otherwise "load" would
  // refresh a dead dialog instead of making a new one.
  if (session_ && session_->closed()) session_.reset();
  if (action == "load") {
    // Tokens are given per page load, so the same tab reloaded arrives with a new token and counts
    // as another page until it sends takeover as a JSON true.
    if (session_ && holder_ != token && !takeover) {
      return json::object{{"held_elsewhere", true}};
    }
    if (!session_) {
      // Needs make_session to be set, which enabled() tells. The holder is recorded after the
      // session is made, so a factory that throws leaves no session and the old holder.
      session_ = options_.make_session();
      holder_ = token;
      return Answer(session_->Load());
    }
    holder_ = token;
    // A takeover or a repeated load joins the running dialog: a refresh without edits shows its
    // present state, so what was typed before is not reset.
    return Answer(session_->Act("refresh", "", {}, std::nullopt));
  }
  // A page that no longer holds the dialog changes nothing: a second
  // "&Okay" from it would apply the settings twice.
  if (!session_ || holder_ != token) return json::object{{"held_elsewhere", true}};
  // Stays empty unless the page sent "yes" or "no", so the session can tell an answered question
  // from none.
  std::optional<platform::MsgBoxResult> answer;
  const std::string answered = TextOf(request, "answer");
  if (answered == "yes") answer = platform::MsgBoxResult::Yes;
  if (answered == "no") answer = platform::MsgBoxResult::No;
  // The JSON is built before a closed session is dropped, so the page still gets the final state
  // with closed set. The next action other than "load" then gets held_elsewhere.
  const json::value out =
      Answer(session_->Act(action, TextOf(request, "control"), EditsOf(request), answer));
  if (session_->closed()) session_.reset();
  return out;
}

// Sets the trace switch only when "on" is a JSON boolean, and otherwise just reads it. The reply
// is the state read back afterwards, not an echo of the request.
json::value SetupDialogPages::Trace(const json::value& request_value) {
  const json::object& request = request_value.as_object();
  if (options_.set_trace && request.contains("on") && request.at("on").is_bool()) {
    options_.set_trace(request.at("on").as_bool());
  }
  return json::object{{"on", options_.trace_on ? options_.trace_on() : false}};
}

// ---- The pages -----------------------------------------------------------------

namespace {

// Leaves the head element open: the caller adds its script and closes it. Title and token are
// escaped; sheet is not, so it must be a fixed file name.
std::string Head(std::string_view title, std::string_view token, std::string_view sheet) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"torvik-token\" content=\"" +
         EscapeMarkup(token) + "\">\n<link rel=\"stylesheet\" href=\"/assets/" +
         std::string(sheet) + "\">\n<link rel=\"icon\" href=\"/assets/favicon.svg\">\n<title>" +
         EscapeMarkup(title) + "</title>\n";
}

}  // namespace

bool SameOrigin(const platform::HttpRequest& request) {
  namespace http = boost::beast::http;
  const auto fetch_site = request["Sec-Fetch-Site"];
  // "none" is what a browser sends when the user opened the address directly. Clients that omit
  // the header go on to the Origin test.
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return false;
  const auto origin = request[http::field::origin];
  if (origin.empty()) return true;  // not a browser, so not a cross-site page
  const auto host = request[http::field::host];
  return !host.empty() && (origin == "http://" + std::string(host));
}

std::string SetupPagePath(std::size_t device_number) {
  return "/setup/v1/telescope/" + std::to_string(device_number) + "/setup";
}

std::string LogPagePath(std::size_t device_number) {
  return "/setup/v1/telescope/" + std::to_string(device_number) + "/log";
}

namespace {

// "Telescope 2: Roof mount", escaped.
std::string DeviceLabel(const PageDevice& device) {
  std::string label = "Telescope " + std::to_string(device.number);
  if (!device.name.empty()) label += ": " + device.name;
  // Escaped here as a whole, so callers insert the label as it is; escaping it again would show
  // the entities as text.
  return EscapeMarkup(label);
}

}  // namespace

// Builds the frame of the dialog only: no control state goes in, since that comes with the answer
// to the page's "load". Caption and device name are the outside text, and both are escaped.
std::string SetupPageHtml(std::string_view token, std::string_view caption, SetupPageKind kind,
                          const PageDevice& device) {
  std::string page = Head(caption, token, "setup.css");
  // Behaviour belongs in the asset file, since kPagePolicy lets no inline script run. With defer
  // it runs once the whole form has been parsed.
  page += "<script src=\"/assets/setup.js\" defer></script>\n</head>\n<body>\n";
  page += "<div id=\"frmSetup\" class=\"window\" role=\"dialog\" aria-labelledby=\"caption\">\n";
  page +=
      "<div class=\"titlebar\"><img src=\"/assets/favicon.svg\" alt=\"\" class=\"icon\">"
      "<span id=\"caption\">" +
      EscapeMarkup(caption) +
      "</span><button id=\"btnClose\" type=\"button\" title=\"Close\" "
      "aria-label=\"Close\">&#x2715;</button></div>\n";
  // Fixed markup in a raw string, so quotes need no escaping. In lstGuideRate the option values
  // are positions and the text is the rate: value 3 reads 48.
  page += R"(<div class="client">
<fieldset id="fraConnection"><legend>Connection</legend>
<label id="lblIP" for="octet0">IP address:</label>
<input id="octet0" class="octet" inputmode="numeric" autocomplete="off" aria-label="IP address, first number">
<span class="dot" id="dot1">.</span>
<input id="octet1" class="octet" inputmode="numeric" autocomplete="off" aria-label="IP address, second number">
<span class="dot" id="dot2">.</span>
<input id="octet2" class="octet" inputmode="numeric" autocomplete="off" aria-label="IP address, third number">
<span class="dot" id="dot3">.</span>
<input id="octet3" class="octet" inputmode="numeric" autocomplete="off" aria-label="IP address, fourth number">
<output id="lblConnectStatus" class="status">Unknown</output>
<button id="btnConnect" type="button" accesskey="c"><u>C</u>heck</button>
<label id="lblPoll" for="lstPollSecs">Polling frequency:</label>
<input id="lstPollSecs" list="pollItems" autocomplete="off" title="Only change this if you are communicating over a busy LAN.">
<datalist id="pollItems"><option value=" 1"><option value=" 2"><option value=" 3"><option value=" 4"><option value=" 5"><option value=" 6"><option value=" 7"><option value=" 8"><option value=" 9"><option value="10"></datalist>
<span id="lblTenths">tenths of a second</span>
<label id="lblPortName" for="lblPort">Port:</label><output id="lblPort"></output>
</fieldset>
<fieldset id="SiteInfo"><legend>Site Information</legend>
<label id="lblLat" for="txtLatDeg">Latitude:</label>
<input id="txtLatDeg" class="site num" autocomplete="off" aria-label="Latitude degrees"><span id="degLat" class="unit">&#xB0;</span>
<input id="txtLatMin" class="site num" autocomplete="off" aria-label="Latitude minutes"><span id="minLat" class="unit">'</span>
<select id="cmbNS" class="site" aria-label="North or south"><option value=""></option><option>N</option><option>S</option></select>
<label id="lblLong" for="txtLongDeg">Longitude:</label>
<input id="txtLongDeg" class="site num" autocomplete="off" aria-label="Longitude degrees"><span id="degLong" class="unit">&#xB0;</span>
<input id="txtLongMin" class="site num" autocomplete="off" aria-label="Longitude minutes"><span id="minLong" class="unit">'</span>
<select id="cmbEW" class="site" aria-label="East or west"><option value=""></option><option>E</option><option>W</option></select>
<label id="lblTz" for="txtTimezone">Timezone (hours):</label>
<input id="txtTimezone" class="site" autocomplete="off" value="0">
<label id="chkSaveChangesBox" title="If checked, changes will persist when the hand controller is restarted."><input id="chkSaveChanges" type="checkbox" disabled> Changes are permanent</label>
</fieldset>
<fieldset id="fraMount"><legend>Mount Setup</legend>
<label id="chkResetMountBox" title="If checked, you must manually proceed to Chart or GOTO mode and any slew or guiding in progress will be aborted."><input id="chkResetMount" type="checkbox" disabled> Reset mount on connect</label>
<label id="chkSoftErrorsBox" title="If checked, syntax errors are displayed rather than causing an error event to be raised."><input id="chkSoftErrors" type="checkbox"> Soft errors</label>
<label id="lblGuide" for="lstGuideRate">Guiding rate:</label>
<select id="lstGuideRate"><option value="0"> 2</option><option value="1">12</option><option value="2">24</option><option value="3">48</option><option value="4">96</option><option value="5">192</option><option value="6">384</option><option value="7">768</option></select>
<span id="lblSidereal">x sidereal rate</span>
</fieldset>
<span id="lblFirmware" class="caption">Firmware:</span><output id="lblFirmwareVer" class="version"></output>
<span id="lblDriver" class="caption">Torvik Driver:</span><output id="lblDriverVer" class="version"></output>
<span id="lblPlatform" class="caption">Platform:</span><output id="lblPlatformVer" class="version"></output>
<a id="picASCOM" href="#" title="Click to go to the ASCOM web site"><img src="/assets/ascom.svg" alt="ASCOM"></a>
<a id="lblEmail" href="#">Support e-mail</a>
<button id="btnOK" type="button" accesskey="o"><u>O</u>kay</button>
</div>
</div>
)";
  // Both kinds carry an extras section and a hidden closedNote. Only the server's has links and a
  // holders list, so device goes unused for an in-process page.
  if (kind == SetupPageKind::Server) {
    page += "<section id=\"extras\" aria-label=\"Server\">\n<p id=\"device\">" +
            DeviceLabel(device) +
            "</p>\n<p>Clients holding the connection: <span id=\"holders\">none</span></p>\n"
            "<p><a href=\"" +
            LogPagePath(device.number) +
            "\">Trace log</a> &middot; <a href=\"/setup\">Server</a></p>\n"
            "<p id=\"closedNote\" hidden>The dialog is closed. <a href=\"" +
            SetupPagePath(device.number) + "\">Open it again</a></p>\n</section>\n";
  } else {
    page += R"(<section id="extras" aria-label="Driver">
<p id="closedNote" hidden>The dialog is closed; this tab may be closed too.</p>
</section>
)";
  }
  // One hidden box serves every message; its title, icon, text and buttons are empty here and
  // correspond to the fields Box sends.
  page +=
      R"(<div id="modal" class="modal" hidden><div class="box" role="alertdialog" aria-modal="true" aria-labelledby="boxTitle" aria-describedby="boxText">
<div class="titlebar"><span id="boxTitle"></span></div>
<div class="boxbody"><span id="boxIcon" class="boxicon"></span><p id="boxText"></p></div>
<div id="boxButtons" class="buttons"></div></div></div>
</body>
</html>
)";
  return page;
}

// The three lists start empty, so the page holds no log text itself. Trace lines, Alpaca calls and
// missed boxes have a list each.
std::string LogPageHtml(std::string_view token, const PageDevice& device) {
  std::string page = Head("ASCOM Torvik Logging", token, "log.css");
  page += "<script src=\"/assets/log.js\" defer></script>\n</head>\n<body>\n";
  page += R"(<div id="frmLog" class="window">
<div class="titlebar"><span id="caption">ASCOM Torvik Logging</span>
<label id="traceSwitch"><input id="chkTrace" type="checkbox"> Trace on for this run</label></div>
<ul id="lstLog" aria-live="polite"></ul>
</div>
<p id="traceHelp">The list stays empty while the trace is off. Tick "Trace on for this run" above to
trace this run, or set the profile's switch for every run:
<code>torvik profile set Debug brisket</code>.</p>
<section id="callsSection"><h2>Alpaca calls</h2><ul id="lstCalls" aria-live="polite"></ul></section>
<section id="boxesSection"><h2>Message boxes shown while no one was looking</h2><ul id="lstBoxes"></ul></section>
)";
  page += "<p id=\"device\">" + DeviceLabel(device) + " &middot; <a href=\"" +
          SetupPagePath(device.number) +
          "\">Setup</a> &middot; <a href=\"/setup\">Server</a></p>\n";
  page += "</body>\n</html>\n";
  return page;
}

// Does nothing without an open dialog. The session is closed before it is destroyed, and holder_
// may stay, because Act looks at session_ first.
void SetupDialogPages::CloseSession() {
  if (!session_) return;
  session_->Close();
  session_.reset();
}

}  // namespace torvik::alpaca
