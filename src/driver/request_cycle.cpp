// The driver's side of the request cycle: the checks before a command goes
// out, and what the link's outcome means for the connection.
#include <algorithm>

#include "automation/text.hpp"
#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver/telescope.hpp"
#include "link/reply.hpp"
#include "link/request.hpp"

namespace torvik::driver {
namespace {

// A command is passed through to the controller, "+", "&", "=" and "?"
// included; what would change the HTTP request itself is refused.
bool CanSend(const std::string& command) {
  return std::none_of(command.begin(), command.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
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

  const link::RequestResult result = link::Request(GetIPAddress(), m_Port, Command, Verb);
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

void Telescope::CommandBlind(const std::string& Command) {
  CommandString(Command, "GET");
}

std::string Telescope::SendCommand(const std::string& command, const std::string& key) {
  return link::GetField(CommandString(command, "GET"), key);
}

}  // namespace torvik::driver
