// The driver's side of the request cycle: the checks before a command goes
// out, and what the link's outcome means for the connection.

#include "automation/text.hpp"
#include "automation/variant.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "diag/trace.hpp"
#include "driver/telescope.hpp"
#include "link/reply.hpp"
#include "link/request.hpp"

namespace torvik::driver {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A command is passed through to the controller, "+", "&", "=" and "?"
// included; what would change the HTTP request itself is refused, and so
// is what a URL cannot carry as it stands: a "#" would cut the command
// there, a character outside ASCII or a "%" without two hex digits would
// leave it to the transfer control to refuse or to mangle.
bool CanSend(const std::string& command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    const auto u = static_cast<unsigned char>(command[i]);
    if (u <= 0x20 || u >= 0x7F || command[i] == '#') return false;
    if (command[i] == '%' &&
        !(i + 2 < command.size() && IsHexDigit(command[i + 1]) && IsHexDigit(command[i + 2]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Telescope::CommandString(const std::string& Command, const std::string& Verb) {
  CheckConnected();
  if (Command.empty()) return {};
  if (!CanSend(Command)) {
    diag::RaiseError(diag::ErrInvalidValue, diag::ErrorSource, diag::MsgCommandNotSendable);
    return {};
  }
  if (!automation::IsToken(Verb)) {
    diag::RaiseError(diag::ErrInvalidValue, diag::ErrorSource, diag::MsgVerbNotAMethod);
    return {};
  }

  m_LastRequest = link::Request(ControllerHost(), m_Port, Command, Verb);
  const link::RequestResult& result = m_LastRequest;
  switch (result.outcome) {
    case link::RequestOutcome::Answered:
      m_Connected = true;
      break;
    case link::RequestOutcome::Failed:
      m_Connected = false;
      break;
    case link::RequestOutcome::Superseded:
      break;
  }
  return result.data;
}

link::RequestResult Telescope::SendMotionCommand(const std::string& command) {
  SendCommand(command, "");
  // Kept apart: calls let in while a soft error's box is open send their
  // own requests.
  link::RequestResult result = m_LastRequest;
  const auto refusal = link::DescribeRefusal(result);
  if (!refusal) return result;
  const bool link_failed = result.outcome == link::RequestOutcome::Failed;
  diag::RaiseError(link_failed ? diag::ErrNotConnected : diag::ErrControllerRefused,
                   diag::ErrorSource,
                   "The hand controller did not carry out \"" + command + "\": " + *refusal + ".");
  return result;
}

void Telescope::SendStopRegardless(const std::string& command) {
  try {
    diag::DebugLog("CommandString", "", automation::Variant(command));
    const link::RequestResult result = link::Request(ControllerHost(), m_Port, command, "GET");
    diag::DebugLog("CommandString", "", automation::Variant(result.data));
  } catch (...) {
    // The error being reported is the one before this stop.
  }
}

void Telescope::CommandBlind(const std::string& Command) {
  CommandString(Command, "GET");
}

std::string Telescope::SendCommand(const std::string& command, const std::string& key) {
  return link::GetField(CommandString(command, "GET"), key);
}

}  // namespace torvik::driver
