#include "link/request.hpp"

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

RequestResult Request(std::string_view address, std::uint16_t port, std::string_view command,
                      std::string_view verb) {
  LinkState& state = ProcessLinkState();
  InetForm& form = InetForm::Instance();
  platform::TransferControl& inet = form.Inet1();
  platform::Apartment& apartment = platform::Apartment::Current();

  state.g_InetWait = true;
  form.StartWatchdog();
  bool waited = false;
  while (inet.StillExecuting() && state.g_InetWait) {
    apartment.WaitForEvents();
    if (!waited) {
      diag::DebugLog("CommandString", "waiting", Variant());
      waited = true;
    }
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
  std::string url = "http://" + std::string(address);
  if (port != kHttpPort) url += ":" + std::to_string(port);
  url += '/';
  url += command;
  inet.Execute(url, verb);
  while (!request.ended) apartment.WaitForEvents();

  RequestResult result;
  if (request.superseded) {
    // No reply came for this command, and the link is as the request that
    // cancelled it left it.
    result.outcome = RequestOutcome::Superseded;
  } else if (request.state == platform::kIcError) {
    result.outcome = RequestOutcome::Failed;
  } else {
    result.outcome = RequestOutcome::Answered;
    result.data = request.data;
  }
  state.g_InetState = 0;
  diag::DebugLog("CommandString", "", Variant(request.data));
  return result;
}

}  // namespace torvik::link
