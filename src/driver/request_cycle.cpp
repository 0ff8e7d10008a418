// The driver's side of the request cycle: the checks before a command goes
// out, and what the link's outcome means for the connection.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    if (result.outcome == link::RequestOutcome::Answered) {
      // During an outage only the reconnection's connect steps connect the
      // driver again; an answer tells it to try now.
      if (m_Outage) {
        HurryReconnect();
      } else {
        m_Connected = true;
      }
    }
    if (result.outcome == link::RequestOutcome::Failed) {
      if (m_Connected && m_ConnectionWanted && !m_Reconnecting) {
        BeginOutage("\"" + command + "\" failed: " +
                        link::DescribeFailure(result).value_or("the request failed"),
                    false);
      }
      m_Connected = false;
    }
  }
  // The controller is in INIT after a reset of ours until the next "start".
  if (command.starts_with("reset?")) m_ResetSent = true;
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
  // A stop goes out while clients hold the connection, even when a failed
  // request has since dropped it: the mount may be moving, and nothing
  // else could stop it. A driver never connected, or let go, sends none.
  if (!stop || !m_ConnectionWanted) CheckConnected();
  link::RequestResult result;
  int attempts = 1;
  if (!command.empty()) {
    const auto send = [&] { return Transact(command, "GET", {.stop = stop, .motion = !stop}); };
    result = stop ? StopAttempts(command, send, attempts) : send();
  }
  const auto refusal = link::DescribeRefusal(result);
  if (command.empty() || !refusal) return result;
  const bool link_failed = result.outcome == link::RequestOutcome::Failed;
  std::string description;
  if (!stop && AnswerLost(result)) {
    // It may have reached the controller all the same: the status tells a
    // goto or a homing run that went ahead, which must not be reported as
    // failed while the mount moves. Nothing tells a sync or a speed.
    const bool slew = command.starts_with("gotoradec?") || command.starts_with("home?");
    if (slew) {
      const std::optional<bool> slewing = StatusShowsSlewing();
      if (slewing == true) {
        diag::Notice(Diag(), "CommandString",
                     "The answer to \"" + command + "\" was lost (" + *refusal +
                         "); the status after it shows the mount slewing: it was carried out.");
        return result;
      }
      description = "The answer of the hand controller to \"" + command + "\" was lost (" +
                    *refusal + "); " +
                    (slewing ? "the status after it shows no slew, so it was most likely not "
                               "carried out."
                             : "the status could not be read either, so whether it was carried "
                               "out is unknown.");
    } else {
      description = "The answer of the hand controller to \"" + command + "\" was lost (" +
                    *refusal + "): whether it was carried out is unknown.";
    }
  } else {
    description = "The hand controller did not carry out \"" + command + "\": " + *refusal + ".";
    if (attempts > 1) description += " It was sent " + std::to_string(attempts) + " times.";
    if (!stop && link::RefusalReason(result) == "MODE" && ControllerWaitsInInit()) {
      description += diag::MsgControllerInInit;
      // A controller that restarted by itself is connected again at once,
      // so that the client's next try goes through.
      if (m_SeenWorking && !m_ResetSent && m_Connected && m_ConnectionWanted && !m_Reconnecting) {
        BeginOutage("the hand controller restarted: its state is INIT", true);
      }
    }
  }
  diag::RaiseError(Diag(), link_failed ? diag::ErrNotConnected : diag::ErrControllerRefused,
                   diag::ErrorSource, description);
  return result;
}

bool Telescope::AnswerLost(const link::RequestResult& result) {
  switch (result.outcome) {
    case link::RequestOutcome::Failed:
    case link::RequestOutcome::Superseded:
      return true;
    case link::RequestOutcome::Cancelled:
      return false;
    case link::RequestOutcome::Answered:
      // A page of success that is not the controller's: its reply was
      // spoilt on the way, after the controller may have run the command.
      return result.status >= 200 && result.status <= 299 && link::DescribeFailure(result);
  }
  return false;
}

bool Telescope::StopWorthRepeating(const link::RequestResult& result) {
  if (result.outcome == link::RequestOutcome::Cancelled) return false;
  // The controller's own refusal is its answer; asking again changes
  // nothing.
  if (link::RefusalReason(result)) return false;
  return link::DescribeRefusal(result).has_value();
}

link::RequestResult Telescope::StopAttempts(const std::string& command,
                                            const std::function<link::RequestResult()>& attempt,
                                            int& attempts) {
  platform::Apartment& apartment = platform::Apartment::Current();
  platform::Clock& clock = apartment.clock();
  const std::int64_t first_ms = clock.NowMs();
  // One request time-out: a refused connection or a lost answer gets
  // several more tries, a hung controller none, so that the client's
  // answer comes within the bound a hung request has anyway, and a
  // shutdown (whose time-out is short) is not held up.
  const std::int64_t limit_ms = first_ms + Link().state().request_timeout.count();
  std::int64_t delay_ms = kFirstStopRepeatMs;
  attempts = 0;
  link::RequestResult result;
  for (;;) {
    result = attempt();
    ++attempts;
    if (!StopWorthRepeating(result)) break;
    // A clock that moves only when told (a test's) would never end the
    // wait between attempts.
    if (!clock.RunsByItself() || clock.NowMs() + delay_ms > limit_ms) break;
    apartment.WaitMilliseconds(delay_ms);
    delay_ms = std::min(delay_ms * 2, kLongestStopRepeatMs);
  }
  const std::string where =
      "the hand controller at " + ControllerHost() + ":" + std::to_string(m_Port);
  const double seconds = static_cast<double>(clock.NowMs() - first_ms) / 1000.0;
  // A stop that got through pays what was owed of the same stop.
  if (!StopWorthRepeating(result)) std::erase(m_OwedStops, command);
  if (StopWorthRepeating(result)) {
    // A partition longer than the tries: the mount may be moving when the
    // link comes back, and this stop is sent then.
    if (IsStop(command) &&
        std::find(m_OwedStops.begin(), m_OwedStops.end(), command) == m_OwedStops.end()) {
      m_OwedStops.push_back(command);
    }
    // A stop sent outside the request cycle (a lost start's, the hand
    // pad's) that found no link begins no outage of itself; without one,
    // nothing would send what is owed until a client connected again. A
    // controller that answers, if only with an error, is still there.
    if (result.outcome == link::RequestOutcome::Failed && m_Connected && m_ConnectionWanted &&
        !m_Reconnecting) {
      BeginOutage("the stop \"" + command + "\" did not reach the hand controller", false);
    }
    diag::Notice(Diag(), "CommandString",
                 "The stop \"" + command + "\" did not reach " + where + " in " +
                     std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") +
                     " over " + SecondsText(seconds) + ": " +
                     link::DescribeRefusal(result).value_or("no answer") +
                     ". The mount may still be moving.");
  } else if (attempts > 1) {
    diag::Notice(Diag(), "CommandString",
                 "The stop \"" + command + "\" reached " + where + " at attempt " +
                     std::to_string(attempts) + ", after " + SecondsText(seconds) + ".");
  }
  return result;
}

void Telescope::SendOwedStops() {
  for (const std::string& command : std::exchange(m_OwedStops, {})) {
    diag::Notice(Diag(), "CommandString",
                 "The stop \"" + command +
                     "\" is sent again now that the hand controller "
                     "answers.");
    try {
      SendMotionCommand(command, nullptr, /*as_stop=*/true);
    } catch (const platform::ApartmentGone&) {
      throw;
    } catch (...) {
      // Failed again: StopAttempts has owed it once more, and said so.
    }
  }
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

std::optional<bool> Telescope::StatusShowsSlewing() {
  std::optional<bool> slewing;
  // Asked afresh: a poll under way, or the cache, may be from before the
  // command.
  try {
    diag::DebugLog(Diag(), "CommandString", "", automation::Variant(std::string("getstatus")));
    const link::RequestResult status = Link().Request(ControllerHost(), m_Port, "getstatus", "GET");
    diag::DebugLog(Diag(), "CommandString", "", automation::Variant(status.data));
    if (!link::DescribeRefusal(status)) slewing = link::GetFlag(status.data, "GOTO");
  } catch (const platform::ApartmentGone&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
  // The controller answers: it is back, and is connected again before the
  // client's next call, which would otherwise be refused.
  if (slewing && m_Outage && m_ConnectionWanted && !m_Reconnecting) {
    try {
      ReconnectOnce();
    } catch (const platform::ApartmentGone&) {
      throw;
    } catch (...) {
      // The reconnection goes on trying.
    }
  }
  return slewing;
}

void Telescope::SendStopRegardless(const std::string& command) {
  try {
    int attempts = 0;
    StopAttempts(
        command,
        [&] {
          diag::DebugLog(Diag(), "CommandString", "", automation::Variant(command));
          const link::RequestResult result =
              Link().Request(ControllerHost(), m_Port, command, "GET", {.stop = true});
          diag::DebugLog(Diag(), "CommandString", "", automation::Variant(result.data));
          return result;
        },
        attempts);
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
