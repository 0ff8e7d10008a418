/*
 * Turns fault texts into Fault values and back, and decides for each request which faults apply.
 * ParseFault and FormatFault both work from the kKinds table, while the static functions of Fault
 * build the same values directly. FaultTable keeps the faults in list order, each with its own
 * count of matching requests, behind one mutex. Plan walks that list once to add delays and settle
 * how the request ends, then applies the faults that alter an answer only if the command is still
 * to run.
 */
#include "sim/faults.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace torvik::sim {
namespace {

// Describes one kind: its spelling, what may follow the colon, and the inclusive range of a
// number. The limits stay 0 and unused for kinds that take no number.
struct KindInfo {
  FaultKind kind;
  std::string_view name;
  enum class Value { None, Number, OptionalNumber, Field } value;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

// One table for parsing and printing, so the two cannot drift apart.
constexpr std::array<KindInfo, 9> kKinds{{
    {FaultKind::Delay, "delay", KindInfo::Value::Number, 0, 3'600'000},
    {FaultKind::Hang, "hang", KindInfo::Value::OptionalNumber, 1, 1'000'000'000},
    {FaultKind::Close, "close", KindInfo::Value::None},
    {FaultKind::Drop, "drop", KindInfo::Value::Number, 1, 1'000'000'000},
    {FaultKind::Status, "status", KindInfo::Value::Number, 400, 599},
    {FaultKind::NoComment, "no-comment", KindInfo::Value::None},
    {FaultKind::Garbage, "garbage", KindInfo::Value::None},
    {FaultKind::Large, "large", KindInfo::Value::Number, 1, 64 * 1024 * 1024},
    {FaultKind::Malformed, "malformed", KindInfo::Value::Field},
}};

// Matched exactly, including case. The error text in ParseFault spells these names out, so a
// change here needs one there.
constexpr std::array<std::string_view, 5> kSpoilableFields{"RA", "DEC", "longitude", "latitude",
                                                           "time"};

// Dereferences the search result directly, so each FaultKind must have a row in kKinds. Rows are
// found by kind, so their order is free.
const KindInfo& InfoOf(FaultKind kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(),
                       [kind](const KindInfo& info) { return info.kind == kind; });
}

// Puts the full fault text before the reason, for example: fault "drop:0": number must be from 1
// to 1000000000.
[[noreturn]] void Invalid(std::string_view text, std::string_view why) {
  throw std::invalid_argument("fault \"" + std::string(text) + "\": " + std::string(why));
}

// Stores the values as given. The ranges in kKinds are applied when a text is parsed, so callers
// in code pass values that lie within them.
Fault Make(FaultKind kind, std::int64_t amount, std::string field, std::string command) {
  return Fault{kind, amount, std::move(field), std::move(command)};
}

}  // namespace

Fault Fault::Delay(std::int64_t ms, std::string command) {
  return Make(FaultKind::Delay, ms, {}, std::move(command));
}
// An amount of 0 stands for every request and prints as plain "hang".
Fault Fault::Hang(std::string command) {
  return Make(FaultKind::Hang, 0, {}, std::move(command));
}
Fault Fault::HangEvery(std::int64_t every, std::string command) {
  return Make(FaultKind::Hang, every, {}, std::move(command));
}
Fault Fault::Close(std::string command) {
  return Make(FaultKind::Close, 0, {}, std::move(command));
}
// The value of every must be at least 1, because Plan divides the match count by it.
Fault Fault::Drop(std::int64_t every, std::string command) {
  return Make(FaultKind::Drop, every, {}, std::move(command));
}
Fault Fault::Status(std::int64_t status, std::string command) {
  return Make(FaultKind::Status, status, {}, std::move(command));
}
Fault Fault::NoComment(std::string command) {
  return Make(FaultKind::NoComment, 0, {}, std::move(command));
}
Fault Fault::Garbage(std::string command) {
  return Make(FaultKind::Garbage, 0, {}, std::move(command));
}
Fault Fault::Large(std::int64_t bytes, std::string command) {
  return Make(FaultKind::Large, bytes, {}, std::move(command));
}
Fault Fault::Malformed(std::string field, std::string command) {
  return Make(FaultKind::Malformed, 0, std::move(field), std::move(command));
}

Fault ParseFault(std::string_view text) {
  std::string_view rest = text;
  Fault fault;
  // The command is cut off first, so a colon after the "@" belongs to the command and is not taken
  // for the start of a value.
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    fault.command = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (fault.command.empty()) Invalid(text, "nothing after \"@\"");
    // Plan compares with the bare command name, so a command containing "?" would never match. A
    // second "@" also ends up in this part and is refused.
    if (fault.command.find_first_of("?@") != std::string::npos) {
      Invalid(text, "the command is its name alone, without \"?\"");
    }
  }
  const std::size_t colon = rest.find(':');
  // Without a colon the position is npos, and substr then returns the whole text.
  const std::string_view name = rest.substr(0, colon);
  const auto info = std::find_if(kKinds.begin(), kKinds.end(),
                                 [name](const KindInfo& entry) { return entry.name == name; });
  if (info == kKinds.end()) Invalid(text, "unknown kind \"" + std::string(name) + "\"");
  fault.kind = info->kind;
  // Kept apart from the value being empty, so that "close:" is refused although nothing follows
  // its colon.
  const bool has_value = colon != std::string_view::npos;
  const std::string_view value = has_value ? rest.substr(colon + 1) : std::string_view{};
  switch (info->value) {
    case KindInfo::Value::None:
      if (has_value) Invalid(text, "takes no value");
      break;
    case KindInfo::Value::OptionalNumber:
      // Plain "hang" keeps amount 0. Once a value is given it must pass the number check, whose
      // minimum of 1 refuses "hang:0".
      if (!has_value) break;
      [[fallthrough]];
    case KindInfo::Value::Number: {
      std::int64_t amount = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), amount);
      // The end test refuses trailing characters, as in "10ms". The minus test is for "-0", which
      // would otherwise pass as 0 for a delay; it comes last because front() needs a value that is
      // not empty.
      if (!has_value || value.empty() || error != std::errc{} ||
          end != value.data() + value.size() || value.front() == '-') {
        Invalid(text, "needs a number after \":\"");
      }
      if (amount < info->min || amount > info->max) {
        Invalid(text, "number must be from " + std::to_string(info->min) + " to " +
                          std::to_string(info->max));
      }
      fault.amount = amount;
      break;
    }
    case KindInfo::Value::Field:
      if (std::find(kSpoilableFields.begin(), kSpoilableFields.end(), value) ==
          kSpoilableFields.end()) {
        Invalid(text, "field must be RA, DEC, longitude, latitude or time");
      }
      fault.field = std::string(value);
      break;
  }
  return fault;
}

std::string FormatFault(const Fault& fault) {
  const KindInfo& info = InfoOf(fault.kind);
  std::string text(info.name);
  // Writes the parts in the order ParseFault splits them: kind, value, command. An optional number
  // is left out when it is 0, so "hang" comes back as "hang" and "hang:3" as "hang:3".
  if (info.value == KindInfo::Value::Number ||
      (info.value == KindInfo::Value::OptionalNumber && fault.amount != 0)) {
    text += ":" + std::to_string(fault.amount);
  }
  if (info.value == KindInfo::Value::Field) text += ":" + fault.field;
  if (!fault.command.empty()) text += "@" + fault.command;
  return text;
}

FaultTable::FaultTable(std::vector<Fault> faults) {
  Set(std::move(faults));
}

// Each rule starts with a count of 0, so setting the same list again restarts the rhythm of drop:N
// and hang:N.
void FaultTable::Set(std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  rules_.clear();
  for (Fault& fault : faults) rules_.push_back({std::move(fault)});
}

// Goes to the end of the list, so an earlier fault that ends the request takes precedence; the
// counts of existing rules go on.
void FaultTable::Add(Fault fault) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(fault)});
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Returns copies in list order without their counts, so the caller can use them after the lock is
// released.
std::vector<Fault> FaultTable::Get() const {
  std::lock_guard lock(mutex_);
  std::vector<Fault> faults;
  for (const Rule& rule : rules_) faults.push_back(rule.fault);
  return faults;
}

// The lock is held throughout, since the counts change here and shaping points into rules_, whose
// elements must not move meanwhile.
FaultPlan FaultTable::Plan(std::string_view command_name) {
  std::lock_guard lock(mutex_);
  FaultPlan plan;
  std::vector<const Fault*> shaping;
  // A status fault leaves ending at Answer, so both members have to be looked at to know whether
  // an earlier fault has already settled the request.
  const auto ends = [&plan] { return plan.ending != FaultPlan::Ending::Answer || plan.status; };
  for (Rule& rule : rules_) {
    const Fault& fault = rule.fault;
    if (!fault.command.empty() && fault.command != command_name) continue;
    switch (fault.kind) {
      case FaultKind::Delay:
        // Added even when another fault ends the request, before or after this one in the list:
        // delay:100 and delay:200 give 300.
        plan.delay_ms += fault.amount;
        plan.applied.push_back(FormatFault(fault));
        break;
      case FaultKind::Hang:
        // hang:N hangs every Nth matching request, plain hang every one.
        ++rule.matched;
        // The count above goes up even if an earlier fault has won, so the rhythm follows the
        // requests and not the hangs. Amounts 0 and 1 skip the remainder test and hang each time.
        if (ends() ||
            (fault.amount > 1 && rule.matched % static_cast<std::uint64_t>(fault.amount) != 0)) {
          break;
        }
        plan.ending = FaultPlan::Ending::Hang;
        plan.applied.push_back(FormatFault(fault));
        break;
      case FaultKind::Close:
        if (ends()) break;
        plan.ending = FaultPlan::Ending::Close;
        plan.applied.push_back(FormatFault(fault));
        break;
      case FaultKind::Drop:
        // Counted before the test, as for hang. With drop:2 ahead of drop:3, request 6 is due for
        // both; the first takes it, and the second is next due at request 9.
        ++rule.matched;
        if (ends() || rule.matched % static_cast<std::uint64_t>(fault.amount) != 0) break;
        plan.ending = FaultPlan::Ending::Close;
        plan.applied.push_back(FormatFault(fault));
        break;
      case FaultKind::Status:
        if (ends()) break;
        plan.status = static_cast<unsigned>(fault.amount);
        plan.applied.push_back(FormatFault(fault));
        break;
      case FaultKind::NoComment:
      case FaultKind::Garbage:
      case FaultKind::Large:
      case FaultKind::Malformed:
        // Put off until the list is done, because a later fault may still end the request.
        shaping.push_back(&fault);
        break;
    }
  }
  // An answer that is never sent has no shape to spoil.
  if (!plan.runs_command()) return plan;
  for (const Fault* fault : shaping) {
    switch (fault->kind) {
      case FaultKind::NoComment:
        plan.no_comment = true;
        break;
      case FaultKind::Garbage:
        plan.garbage = true;
        break;
      case FaultKind::Large:
        // The largest size wins and sizes are not added: large:5000 with large:8000 gives 8000.
        plan.body_bytes = std::max(plan.body_bytes, static_cast<std::size_t>(fault->amount));
        break;
      // Only Malformed is left here, since the first loop puts just four kinds into shaping.
      default:
        plan.malformed_fields.push_back(fault->field);
        break;
    }
    // These texts therefore follow those of delay faults in applied, whatever their places in the
    // list.
    plan.applied.push_back(FormatFault(*fault));
  }
  return plan;
}

}  // namespace torvik::sim
