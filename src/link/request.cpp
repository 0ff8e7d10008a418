#include "link/request.hpp"

#include <algorithm>

#include "automation/variant.hpp"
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

LinkState& ProcessLinkState() {
  static LinkState state;
  return state;
}

void SetRequestTimeout(std::chrono::milliseconds timeout) {
  ProcessLinkState().request_timeout = timeout;
  // The form outlives the driver objects; a later creation's setting must
  // still reach the transfer control it built.
  if (InetForm::IsLoaded()) InetForm::Instance().Inet1().options().request_timeout = timeout;
}

void ResetProcessState() {
  ProcessLinkState() = LinkState{};
  InetForm::Unload();
}

std::optional<std::string> DescribeFailure(const RequestResult& result) {
  switch (result.outcome) {
    case RequestOutcome::Superseded:
      return "the request was cancelled to make way for another one";
    case RequestOutcome::Failed:
      if (result.error_number == platform::kInetTimedOut) {
        return "no answer within the request time-out of " +
               std::to_string(ProcessLinkState().request_timeout.count()) + " ms (timed out)";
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

RequestResult Request(std::string_view address, std::uint16_t port, std::string_view command,
                      std::string_view verb) {
  LinkState& state = ProcessLinkState();
  InetForm& form = InetForm::Instance();
  platform::TransferControl& inet = form.Inet1();
  platform::Apartment& apartment = platform::Apartment::Current();

  state.g_InetWait = true;
  form.StartWatchdog();
  bool waited = false;
  // Other clients' calls run in both waits, as they ran in the original
  // driver's message pump. A request among them finds this one's transfer
  // (or the one this waits for) still executing and waits here in turn:
  // it goes as soon as the link is free, so a healthy transfer is never
  // cancelled for it, and the watchdog still ends a hung one after 3 s.
  // Each request keeps its own reply (PendingRequest), so the outer one
  // reads its own answer when the nested calls have returned.
  while (inet.StillExecuting() && state.g_InetWait) {
    apartment.WaitForEvents();
    if (!waited) {
      diag::DebugLog("CommandString", "waiting", Variant());
      waited = true;
    }
    if (inet.StillExecuting() && state.g_InetWait) apartment.LetCallsIn();
  }
  form.StopWatchdog();
  state.g_InetWait = false;
  form.CancelTransfer();
  if (waited) diag::DebugLog("CommandString", "waiting done", Variant());

  diag::DebugLog("CommandString", "", Variant(std::string(command)));
  state.g_InetData.clear();
  form.CancelTransfer();

  PendingRequest request;
  form.Begin(request);
  RequestScope scope{form, request};
  inet.Execute(Url(address, port, command), verb);
  while (!request.ended) {
    apartment.WaitForEvents();
    if (!request.ended) apartment.LetCallsIn();
  }

  RequestResult result;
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
  diag::DebugLog("CommandString", "", Variant(request.data));
  return result;
}

void Preconnect(std::string_view address, std::uint16_t port) {
  InetForm::Instance().Inet1().Preconnect(Url(address, port, ""));
}

}  // namespace torvik::link
