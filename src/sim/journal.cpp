/*
 * Keeps a bounded log of requests and renders single entries as text. Append numbers and stores an
 * entry under the mutex, then wakes waiters and calls the listener with the lock released.
 * Entries, Count and WaitForCount read under that same mutex.
 */
#include "sim/journal.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace torvik::sim {
namespace {

// The unsigned cast keeps bytes from 0x80 up from comparing as negative. A newline becomes \x0A,
// so it cannot split a journal line.
void AppendPrintable(std::string& line, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      line += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      line += escaped;
    }
  }
}

}  // namespace

// Indexed by enumerator value without a check, so kNames must follow the order of Outcome.
std::string_view OutcomeName(Outcome outcome) {
  static constexpr std::array<std::string_view, 9> kNames{
      "answered", "refused", "bad-request", "method-not-allowed", "error-status", "no-comment",
      "garbage",  "closed",  "hung"};
  return kNames[static_cast<std::size_t>(outcome)];
}

std::string FormatJournalLine(const JournalEntry& entry) {
  std::string line = std::to_string(entry.time_ms) + " #" + std::to_string(entry.sequence) + " ";
  AppendPrintable(line, entry.method.empty() ? "-" : entry.method);
  line += ' ';
  AppendPrintable(line, entry.target.empty() ? "-" : entry.target);
  line += " -> ";
  line += OutcomeName(entry.outcome);
  if (entry.status != 0) line += " " + std::to_string(entry.status);
  if (!entry.detail.empty()) {
    line += ' ';
    AppendPrintable(line, entry.detail);
  }
  if (!entry.faults.empty()) line += " [" + entry.faults + "]";
  return line;
}

Journal::Journal(std::size_t capacity, Listener listener)
    : capacity_(capacity == 0 ? 1 : capacity), listener_(std::move(listener)) {}

std::uint64_t Journal::Append(JournalEntry entry) {
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    sequence = ++count_;
    entry.sequence = sequence;
    // Capacity is at least 1, so a full deque is never empty here.
    if (entries_.size() == capacity_) entries_.pop_front();
    // Copied, not moved: the listener still needs the entry.
    entries_.push_back(entry);
  }
  appended_.notify_all();
  if (listener_) listener_(entry);
  return sequence;
}

std::vector<JournalEntry> Journal::Entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::uint64_t Journal::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool Journal::WaitForCount(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Tests the running total, so evicted entries still count.
  return appended_.wait_for(lock, limit, [&] { return count_ >= count; });
}

}  // namespace torvik::sim
