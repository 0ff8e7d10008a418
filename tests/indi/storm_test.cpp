// A guider's storm through indiserver: fifty pulses queued for a slow
// controller, and an abort a second into them. The abort's stop goes
// ahead of the pulses still queued, which are not started after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "indi_fixture.hpp"
#include "platform/clock.hpp"
#include "sim/faults.hpp"

namespace torvik::indi::testing {
namespace {

using namespace std::chrono_literals;

using IndiAbortStorm = IndiTest;

// The journal's scale: the simulator in this process stamps with the
// system clock.
std::int64_t NowMs() {
  return platform::SystemClock::Instance().NowMs();
}

// Queued behind the pulses on the driver's apartment, the abort's stop
// went out only once the pulses before it had run, seconds late, and
// pulses went on starting after it.
TEST_F(IndiAbortStorm, AbortStopGoesAheadOfQueuedPulsesAndNoneStartsAfterIt) {
  // Each start and stop takes the controller a while: fifty pulses hold
  // the line for seconds.
  options_.faults = {sim::Fault::Delay(40, "move")};
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t mark = simulator().journal().Count();

  constexpr int kPulses = 50;
  constexpr double kPulseMs = 200;
  const std::int64_t first_ms = NowMs();
  for (int i = 0; i < kPulses; ++i) {
    if (i % 2 == 0) {
      client().SetNumber(kDevice, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", kPulseMs}});
    } else {
      client().SetNumber(kDevice, "TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_E", kPulseMs}});
    }
  }
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(first_ms + 1000 - NowMs()));
  const std::size_t before_abort = client().Mark();
  const std::int64_t abort_ms = NowMs();
  client().SetSwitch(kDevice, "TELESCOPE_ABORT_MOTION", {{"ABORT", true}});

  // Bounds only a fault exceeds: the stop is due within about a second.
  constexpr std::int64_t kStopBoundMs = 4000;
  std::optional<sim::JournalEntry> stop;
  while (!stop && NowMs() - abort_ms < kStopBoundMs + 1000) {
    for (const auto& entry : simulator().journal().Entries()) {
      if (entry.sequence > mark && entry.command == "stop" && entry.time_ms >= abort_ms) {
        stop = entry;
        break;
      }
    }
    if (!stop) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stop) << "the abort's stop did not reach the controller within "
                    << kStopBoundMs + 1000 << " ms";
  if (stop) {
    EXPECT_LT(stop->time_ms - abort_ms, kStopBoundMs) << "the stop waited behind the pulses";
    EXPECT_TRUE(client().WaitForState("TELESCOPE_ABORT_MOTION", "Ok", before_abort, 4s));
    // Time for a pulse still queued to start, had it not been cancelled.
    std::this_thread::sleep_for(600ms);
  }

  // Pulses started after the stop, or after the abort when there was none.
  const std::uint64_t stop_sequence = stop ? stop->sequence : 0;
  const auto after_stop = [&](const sim::JournalEntry& entry) {
    return stop ? entry.sequence > stop_sequence : entry.time_ms >= abort_ms;
  };
  int started_before = 0;
  int started_after = 0;
  std::string after;
  for (const auto& entry : simulator().journal().Entries()) {
    if (entry.sequence <= mark || !entry.command.starts_with("move?") ||
        !entry.command.ends_with("=1")) {
      continue;
    }
    if (!after_stop(entry)) {
      ++started_before;
    } else {
      ++started_after;
      if (started_after <= 5) {
        after += " #" + std::to_string(entry.sequence) + " " + entry.command + " +" +
                 std::to_string(entry.time_ms - abort_ms) + " ms";
      }
    }
  }
  std::printf(
      "[ storm    ] stop %s; %d pulses started before it, %d after it (%d queued in all)\n",
      stop ? (std::to_string(stop->time_ms - abort_ms) + " ms after the abort").c_str() : "never",
      started_before, started_after, kPulses);
  EXPECT_EQ(started_after, 0) << "pulses started after the abort's stop (times from the abort):"
                              << after;
}

}  // namespace
}  // namespace torvik::indi::testing
