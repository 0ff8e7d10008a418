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
#include "platform/apartment.hpp"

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
    diag::RaiseError(Diag(), diag::ErrInvalidValue, diag::ErrorSource, diag::MsgCommandNotSendable);
    return {};
  }
  if (!automation::IsToken(Verb)) {
    diag::RaiseError(Diag(), diag::ErrInvalidValue, diag::ErrorSource, diag::MsgVerbNotAMethod);
    return {};
  }
  return Transact(Command, Verb, {.stop = IsStop(Command)}).data;
}

link::RequestResult Telescope::Transact(const std::string& command, const std::string& verb,
                                        link::RequestOptions options) {
  const std::uint64_t epoch = m_ConnectionEpoch;
  link::RequestResult result = Link().Request(ControllerHost(), m_Port, command, verb, options);
  // A request that waited through a connect or a disconnect of another call
  // tells nothing of the connection that call made or ended: a poll queued
  // before a connect failed must not connect the driver again.
  if (epoch == m_ConnectionEpoch) {
    if (result.outcome == link::RequestOutcome::Answered) m_Connected = true;
    if (result.outcome == link::RequestOutcome::Failed) m_Connected = false;
  }
  m_LastRequest = result;
  if (result.outcome == link::RequestOutcome::Cancelled) {
    // Nothing was sent: the call must not go on as if it had been.
    diag::RaiseError(
        Diag(), result.error_number != 0 ? result.error_number : diag::ErrControllerRefused,
        diag::ErrorSource,
        "\"" + command + "\" was not sent to the hand controller: " + result.error_text + ".");
  }
  return result;
}

bool Telescope::IsStop(std::string_view command) {
  if (command == "stop") return true;
  // "move?north=0", "move?north=0&south=0&east=0&west=0": every value 0.
  if (!command.starts_with("move?")) return false;
  std::string_view rest = command.substr(5);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    if (!field.ends_with("=0") || field.size() < 3) return false;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return true;
}

link::RequestResult Telescope::SendMotionCommand(const std::string& command) {
  return SendMotionCommand(command, nullptr);
}

link::RequestResult Telescope::SendMotionCommand(const std::string& command,
                                                 const MotionCommand* call, bool as_stop) {
  const bool stop = as_stop || IsStop(command);
  // A client's abort after this command began (and while it waited) ends
  // it: the motion it asked for was asked for before the abort.
  if (!stop && call != nullptr && CancelledByAbort(*call)) {
    m_LastRequest = {};
    m_LastRequest.outcome = link::RequestOutcome::Cancelled;
    diag::RaiseError(Diag(), diag::ErrControllerRefused, diag::ErrorSource,
                     "\"" + command +
                         "\" was not sent to the hand controller: an abort (AbortSlew) came "
                         "after it was asked for.");
    return {};
  }
  CheckConnected();
  link::RequestResult result;
  if (!command.empty()) {
    result = Transact(command, "GET", {.stop = stop, .motion = !stop});
  }
  const auto refusal = link::DescribeRefusal(result);
  if (command.empty() || !refusal) return result;
  const bool link_failed = result.outcome == link::RequestOutcome::Failed;
  std::string description =
      "The hand controller did not carry out \"" + command + "\": " + *refusal + ".";
  if (!stop && link::RefusalReason(result) == "MODE" && ControllerWaitsInInit()) {
    description += diag::MsgControllerInInit;
  }
  diag::RaiseError(Diag(), link_failed ? diag::ErrNotConnected : diag::ErrControllerRefused,
                   diag::ErrorSource, description);
  return result;
}

// Asked afresh, not through the status cache, whose state may be from
// before the reset; a question only, which changes nothing the driver
// holds, and whose failure leaves the refusal as it was.
bool Telescope::ControllerWaitsInInit() {
  try {
    diag::DebugLog(Diag(), "CommandString", "", automation::Variant(std::string("getstatus")));
    const link::RequestResult status = Link().Request(ControllerHost(), m_Port, "getstatus", "GET");
    diag::DebugLog(Diag(), "CommandString", "", automation::Variant(status.data));
    return status.outcome == link::RequestOutcome::Answered &&
           link::GetField(status.data, "STATE") == "INIT";
  } catch (const platform::ApartmentGone&) {
    throw;
  } catch (...) {
    return false;
  }
}

void Telescope::SendStopRegardless(const std::string& command) {
  try {
    diag::DebugLog(Diag(), "CommandString", "", automation::Variant(command));
    const link::RequestResult result =
        Link().Request(ControllerHost(), m_Port, command, "GET", {.stop = true});
    diag::DebugLog(Diag(), "CommandString", "", automation::Variant(result.data));
  } catch (const platform::ApartmentGone&) {
    throw;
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
