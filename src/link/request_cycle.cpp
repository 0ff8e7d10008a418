// The request cycle: every controller command is one GET, synchronous for
// its caller and asynchronous underneath. The cycle pumps the apartment
// while it waits, first (for at most the watchdog's 3 s) for a transfer
// still running, then for its own.
#include <algorithm>

#include "automation/text.hpp"
#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "diag/trace.hpp"
#include "driver/global_variables.hpp"
#include "driver/telescope.hpp"
#include "link/inet_form.hpp"
#include "link/reply.hpp"

namespace torvik::driver {
namespace {

using automation::Variant;

// A command is passed through to the controller, "+", "&", "=" and "?"
// included; what would change the HTTP request itself is refused.
bool CanSend(const std::string& command) {
  return std::none_of(command.begin(), command.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// Ends the request's part in the transfer form, however the cycle is left.
struct RequestScope {
  link::InetForm& form;
  link::PendingRequest& request;
  ~RequestScope() { form.End(request); }
};

}  // namespace

std::string Telescope::CommandString(const std::string& Command, const std::string& Verb) {
  CheckConnected();
  if (Command.empty()) return {};
  if (!CanSend(Command)) {
    diag::RaiseError(diag::ErrInvalidValue, diag::ErrorSource,
                     "Method CommandString: a command cannot contain blanks or control "
                     "characters.");
    return {};
  }
  if (!automation::IsToken(Verb)) {
    diag::RaiseError(diag::ErrInvalidValue, diag::ErrorSource,
                     "Method CommandString: the verb is not an HTTP method.");
    return {};
  }

  link::InetForm& form = link::InetForm::Instance();
  platform::TransferControl& inet = form.Inet1();

  g_InetWait = true;
  form.StartWatchdog();
  bool waited = false;
  while (inet.StillExecuting() && g_InetWait) {
    g_Util->WaitForEvents();
    if (!waited) {
      diag::DebugLog("CommandString", "waiting", Variant());
      waited = true;
    }
  }
  form.StopWatchdog();
  g_InetWait = false;
  form.CancelTransfer();
  if (waited) diag::DebugLog("CommandString", "waiting done", Variant());

  diag::DebugLog("CommandString", "", Variant(Command));
  g_InetData.clear();
  form.CancelTransfer();

  link::PendingRequest request;
  form.Begin(request);
  RequestScope scope{form, request};
  std::string url = "http://" + GetIPAddress();
  if (m_Port != kDefaultPort) url += ":" + std::to_string(m_Port);
  inet.Execute(url + "/" + Command, Verb);
  while (!request.ended) g_Util->WaitForEvents();

  std::string result;
  if (request.superseded) {
    // Another request cancelled this one's transfer to run its own: no
    // reply came for this command, and the link is as that request left it.
    result.clear();
  } else if (request.state == platform::kIcError) {
    m_Connected = false;
  } else {
    result = request.data;
    m_Connected = true;
  }
  g_InetState = 0;
  diag::DebugLog("CommandString", "", Variant(request.data));
  return result;
}

void Telescope::CommandBlind(const std::string& Command) {
  CommandString(Command, "GET");
}

std::string Telescope::SendCommand(const std::string& command, const std::string& key) {
  return link::GetField(CommandString(command, "GET"), key);
}

}  // namespace torvik::driver
