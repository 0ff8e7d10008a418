// Every request the simulator received, good or bad, with what became of it.
// Tests read it to check the order and timing of what the driver sent;
// `torvik sim` prints it, one line per request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::sim {

enum class Outcome {
  Answered,          // 200, the reply fields or OK
  Refused,           // 200, ERROR=<reason>: unknown or malformed command, wrong state
  BadRequest,        // not HTTP the server could read: answered 4xx, or closed
  MethodNotAllowed,  // 405: anything but GET
  ErrorStatus,       // fault: an HTTP error status
  NoComment,         // fault: 200 without the comment
  Garbage,           // fault: bytes that are not HTTP
  Closed,            // fault: closed without an answer
  Hung,              // fault: never answered
};

std::string_view OutcomeName(Outcome outcome);

struct JournalEntry {
  std::uint64_t sequence = 0;  // 1, 2, ... in order of arrival
  std::int64_t time_ms = 0;    // the simulator's clock when the request had been read
  std::string method;
  std::string target;   // as received
  std::string command;  // the target after its first "/"
  Outcome outcome = Outcome::Answered;
  unsigned status = 0;  // HTTP status sent; 0 when none was
  std::string detail;   // the comment the command produced, or what was wrong
  std::string faults;   // texts of the faults that shaped the answer, space-separated
};

// "1234 #7 GET /getstatus -> answered 200 RA=05+34.5&..." with bytes that are
// not printable shown as \xNN.
std::string FormatJournalLine(const JournalEntry& entry);

// Thread-safe. Keeps the latest `capacity` entries so that a long run of
// `torvik sim` under a benchmark does not grow without bound; sequence numbers
// and Count() go on counting.
class Journal {
 public:
  using Listener = std::function<void(const JournalEntry&)>;

  explicit Journal(std::size_t capacity = 100'000, Listener listener = {});

  // Numbers and stores the entry, then tells the listener (outside the lock).
  std::uint64_t Append(JournalEntry entry);
  std::vector<JournalEntry> Entries() const;
  // How many entries were ever appended.
  std::uint64_t Count() const;
  // Blocks until Count() reaches count; false if `limit` passed first. The
  // limit is a guard against a hung test, not a measurement.
  bool WaitForCount(std::uint64_t count, std::chrono::milliseconds limit) const;

 private:
  const std::size_t capacity_;
  const Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable appended_;
  std::deque<JournalEntry> entries_;
  std::uint64_t count_ = 0;
};

}  // namespace torvik::sim
