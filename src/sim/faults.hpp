// Faults the simulator can inject, so that the driver's handling of a
// misbehaving controller is tested against real bytes on a real socket.
//
// A fault is written KIND[:VALUE][@COMMAND]; without @COMMAND it applies to
// every request, with it only to requests whose command name (the text before
// "?") is COMMAND:
//   delay:MS          answer MS milliseconds late (simulator clock)
//   hang[:N]          never answer (every Nth matching request with N); the
//                     connection stays open until Stop
//   close             close the connection without answering
//   drop:N            close without answering every Nth matching request
//   status:CODE       answer with HTTP status CODE (400-599) and a page
//                     without the comment
//   no-comment        answer 200 with a page that has no comment
//   garbage           write bytes that are not HTTP, then close
//   large:BYTES       pad the page to BYTES bytes after the comment, so that a
//                     reader of the first 4096 bytes still sees every field
//   malformed:FIELD   spoil one reply field: RA, DEC, longitude and latitude
//                     lose their "+", time becomes letters
// A request that is never answered (hang, close, drop, status) does not run
// its command: to the controller it was lost. Faults that spoil an answer
// (no-comment, garbage, large, malformed) run it, as a device whose reply
// went wrong on the way out would have. Delays add up; of the faults that end
// a request the first in the list wins.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::sim {

enum class FaultKind { Delay, Hang, Close, Drop, Status, NoComment, Garbage, Large, Malformed };

struct Fault {
  FaultKind kind = FaultKind::Delay;
  // delay: ms; drop: N; hang: N, or 0 for every request; status: HTTP
  // status; large: bytes
  std::int64_t amount = 0;
  std::string field;    // malformed: the reply field to spoil
  std::string command;  // the command name it applies to; empty: every command

  static Fault Delay(std::int64_t ms, std::string command = {});
  static Fault Hang(std::string command = {});
  static Fault HangEvery(std::int64_t every, std::string command = {});
  static Fault Close(std::string command = {});
  static Fault Drop(std::int64_t every, std::string command = {});
  static Fault Status(std::int64_t status, std::string command = {});
  static Fault NoComment(std::string command = {});
  static Fault Garbage(std::string command = {});
  static Fault Large(std::int64_t bytes, std::string command = {});
  static Fault Malformed(std::string field, std::string command = {});

  friend bool operator==(const Fault&, const Fault&) = default;
};

// Throws std::invalid_argument, saying what is wrong, for a bad text.
Fault ParseFault(std::string_view text);
// The text that parses back to the same fault.
std::string FormatFault(const Fault& fault);

// What the faults in force make of one request.
struct FaultPlan {
  enum class Ending { Answer, Hang, Close };

  std::int64_t delay_ms = 0;
  Ending ending = Ending::Answer;
  std::optional<unsigned> status;
  bool no_comment = false;
  bool garbage = false;
  std::size_t body_bytes = 0;  // 0: the page as it is
  std::vector<std::string> malformed_fields;
  std::vector<std::string> applied;  // texts of the faults that took effect

  bool runs_command() const { return ending == Ending::Answer && !status; }
};

// Thread-safe: a test changes faults while the server plans requests.
class FaultTable {
 public:
  explicit FaultTable(std::vector<Fault> faults = {});

  void Set(std::vector<Fault> faults);
  void Add(Fault fault);
  void Clear();
  std::vector<Fault> Get() const;

  // Counts the request towards every matching drop fault, so call it once
  // per request.
  FaultPlan Plan(std::string_view command_name);

 private:
  struct Rule {
    Fault fault;
    std::uint64_t matched = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
};

}  // namespace torvik::sim
