// Pulse guiding timed by the driver and seen at the controller, and the
// guide speeds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "indi_fixture.hpp"

namespace torvik::indi::testing {
namespace {

using IndiGuiding = IndiTest;

// Each pulse is checked from both ends: the client must see the property go Busy and then Idle,
// and the journal must show the matching start and stop commands at least the pulse length apart.
TEST_F(IndiGuiding, TimedPulseReachesTheControllerWithItsDuration) {
  StartConnected();
  // A fatal failure inside StartConnected returns only from that function, so the test has to ask
  // for it here before it uses the client.
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string property;
    std::string member;
    std::string word;
  };
  constexpr double kPulseMs = 300;
  for (const Case& row : {Case{"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "north"},
                          Case{"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_S", "south"},
                          Case{"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_E", "east"},
                          Case{"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", "west"}}) {
    SCOPED_TRACE(row.member);
    // The journal and the client's received elements are separate logs, so each needs its own
    // mark, taken before the write. North and south share one property: without a fresh mark, the
    // Idle that ended the north pulse would satisfy the south row.
    const std::size_t journal_mark = simulator().journal().Entries().size();
    const std::size_t mark = client().Mark();
    client().SetNumber(kDevice, row.property, {{row.member, kPulseMs}});
    EXPECT_TRUE(client().WaitForState(row.property, "Busy", mark));
    // This scans from the same mark as the Busy wait, since both updates may have arrived by the
    // time that wait returned.
    const auto done = client().WaitForState(row.property, "Idle", mark);
    ASSERT_TRUE(done);
    // Number gives NaN for a missing member, and NaN equals nothing, so an update without the
    // element fails here too.
    EXPECT_EQ(done->Number(row.member), 0.0);

    const auto start = FindCommand("move?" + row.word + "=1", journal_mark);
    const auto stop = FindCommand("move?" + row.word + "=0", journal_mark);
    ASSERT_TRUE(start);
    ASSERT_TRUE(stop);
    // Order is judged by sequence number, duration by time stamp. For 300 ms the smallest gap
    // accepted below is 299.
    EXPECT_GT(stop->sequence, start->sequence);
    // The journal stamps whole milliseconds.
    EXPECT_GE(stop->time_ms - start->time_ms, kPulseMs - 1);
  }
}

// The fault: a guider's N/S and E/W corrections, sent together, started in
// the same millisecond (move?north=1 and move?west=1), though the controller
// takes one move at a time.
TEST_F(IndiGuiding, NorthAndWestInTheSameMillisecondRunOneAfterTheOther) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  // Four pairs make 8 pulses, and each has a start and a stop, so 16 move commands are expected.
  // Run one after the other they take at least 8 x 150 = 1200 ms.
  constexpr double kPulseMs = 150;
  constexpr int kPairs = 4;
  const std::size_t journal_mark = simulator().journal().Entries().size();
  const std::size_t mark = client().Mark();
  // As a guider sends a correction on both axes: the two at once, again
  // and again before the first has ended.
  for (int i = 0; i < kPairs; ++i) {
    client().SetNumber(kDevice, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", kPulseMs}});
    client().SetNumber(kDevice, "TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_W", kPulseMs}});
  }
  std::vector<sim::JournalEntry> moves;
  const auto deadline = std::chrono::steady_clock::now() + kIndiHangGuard;
  // Each round rebuilds the list from the journal mark, so no entry is counted twice. The loop
  // ends at 16 moves or at the hang guard, and the assertion after it tells the two apart.
  while (moves.size() < 4 * kPairs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    moves.clear();
    const auto entries = simulator().journal().Entries();
    for (std::size_t i = journal_mark; i < entries.size(); ++i) {
      if (entries[i].command.starts_with("move?")) moves.push_back(entries[i]);
    }
  }
  ASSERT_EQ(moves.size(), 4u * kPairs);
  // Start, its stop, the next start...: never two moves at once, each for
  // its whole duration, north and west by turns.
  for (std::size_t i = 0; i + 1 < moves.size(); i += 2) {
    // i steps over start and stop pairs, so i / 2 is the pulse number: i = 0 is north, 2 is west,
    // 4 is north again. This holds the driver to the order in which the pulses were sent.
    const std::string word = (i / 2) % 2 == 0 ? "north" : "west";
    SCOPED_TRACE(i);
    EXPECT_EQ(moves[i].command, "move?" + word + "=1");
    EXPECT_EQ(moves[i + 1].command, "move?" + word + "=0") << "the pulses overlapped";
    EXPECT_GE(moves[i + 1].time_ms - moves[i].time_ms, kPulseMs - 1);
  }
  EXPECT_TRUE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Idle", mark));
  EXPECT_TRUE(client().WaitForState("TELESCOPE_TIMED_GUIDE_WE", "Idle", mark));
}

TEST_F(IndiGuiding, OtherPropertiesAnswerWhileAPulseRuns) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  // Three seconds leaves ample time for the polling interval to be written and answered before the
  // pulse ends.
  client().SetNumber(kDevice, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", 3000}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Busy", mark));
  client().SetNumber(kDevice, "TORVIK_POLLING_INTERVAL", {{"INTERVAL", 4}});
  // The limit of 0 ms in the check that follows still scans everything received so far, so it asks
  // whether an Idle has come already, without waiting for one.
  ASSERT_TRUE(client().WaitForState("TORVIK_POLLING_INTERVAL", "Ok", mark));
  // INDI's loop answered while the pulse was still being timed.
  EXPECT_FALSE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Idle", mark,
                                     std::chrono::milliseconds(0)));
  // The default limit of 20 seconds outlasts the 3-second pulse, so the test also sees it end
  // normally.
  EXPECT_TRUE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Idle", mark));
}

TEST_F(IndiGuiding, GuideSpeedSwitchSendsTheIndexAndKeepsIt) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  // With no mark the search starts at the first element received, so a GUIDE_RATE that arrived
  // during connecting counts.
  ASSERT_TRUE(client().WaitForState("GUIDE_RATE", "Ok"));
  const auto speeds = client().Current("TORVIK_GUIDE_SPEED");
  ASSERT_TRUE(speeds);
  EXPECT_EQ(speeds->values.size(), 8u);
  EXPECT_TRUE(speeds->SwitchOn("RATE_2X"));

  const std::size_t journal_mark = simulator().journal().Entries().size();
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "TORVIK_GUIDE_SPEED", {{"RATE_48X", true}});
  const auto chosen = client().WaitForState("TORVIK_GUIDE_SPEED", "Ok", mark);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->SwitchOn("RATE_48X"));
  EXPECT_FALSE(chosen->SwitchOn("RATE_2X"));
  // The rate is waited for from the mark set before the switch was written, so it may arrive
  // before or after the switch's own update.
  const auto rate = client().WaitForState("GUIDE_RATE", "Ok", mark);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->Number("GUIDE_RATE_WE"), 48.0);
  EXPECT_EQ(rate->Number("GUIDE_RATE_NS"), 48.0);
  // Nothing polls from here on: the command, the mount's speed and the stored setting must all be
  // in place by the time both updates have arrived.
  EXPECT_TRUE(FindCommand("setspeed?speed=3", journal_mark));
  EXPECT_EQ(simulator().Mount().guide_speed, 3);
  EXPECT_EQ(ProfileValue("GuideRate"), "3");
}

TEST_F(IndiGuiding, GuideRateWriteChoosesTheSpeedByTheSettersThresholds) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client().WaitForState("GUIDE_RATE", "Ok"));
  // The start value matters to the table: its first row writes 5, which differs from 2 and so is a
  // real change.
  EXPECT_EQ(client().Current("GUIDE_RATE")->Number("GUIDE_RATE_NS"), 2.0);
  struct Case {
    std::vector<std::pair<std::string, double>> written;
    double chosen;  // times sidereal, on both elements
    std::string speed_switch;
    int index;
  };
  // Each row differs from the one before, so that it changes something.
  for (const Case& row : {
           // The rows pin the thresholds: 17 gives 12 while 18 gives 24, and 5 gives 12 although 2
           // is nearer. Values off either end take the last speed there, 0 giving 2 and 1000
           // giving 768. The order of rows matters, since the row writing 96 and 300 relies on the
           // one before having left both elements at 96.
           Case{{{"GUIDE_RATE_WE", 5}, {"GUIDE_RATE_NS", 5}}, 12, "RATE_12X", 1},
           Case{{{"GUIDE_RATE_WE", 18}, {"GUIDE_RATE_NS", 18}}, 24, "RATE_24X", 2},
           Case{{{"GUIDE_RATE_WE", 17}, {"GUIDE_RATE_NS", 17}}, 12, "RATE_12X", 1},
           Case{{{"GUIDE_RATE_WE", 100}, {"GUIDE_RATE_NS", 100}}, 96, "RATE_96X", 4},
           // One element changed, the other as it reads: the changed one chooses.
           Case{{{"GUIDE_RATE_WE", 96}, {"GUIDE_RATE_NS", 300}}, 384, "RATE_384X", 6},
           Case{{{"GUIDE_RATE_NS", 48}}, 48, "RATE_48X", 3},
           Case{{{"GUIDE_RATE_WE", 1000}, {"GUIDE_RATE_NS", 1000}}, 768, "RATE_768X", 7},
           Case{{{"GUIDE_RATE_WE", 0}, {"GUIDE_RATE_NS", 0}}, 2, "RATE_2X", 0},
       }) {
    SCOPED_TRACE(row.speed_switch);
    const std::size_t journal_mark = simulator().journal().Entries().size();
    const std::size_t mark = client().Mark();
    client().SetNumber(kDevice, "GUIDE_RATE", row.written);
    const auto rate = client().WaitForState("GUIDE_RATE", "Ok", mark);
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->Number("GUIDE_RATE_WE"), row.chosen);
    EXPECT_EQ(rate->Number("GUIDE_RATE_NS"), row.chosen);
    // Current does not wait, so the switch must have been updated before GUIDE_RATE reported Ok.
    const auto speeds = client().Current("TORVIK_GUIDE_SPEED");
    ASSERT_TRUE(speeds);
    EXPECT_TRUE(speeds->SwitchOn(row.speed_switch));
    EXPECT_TRUE(FindCommand("setspeed?speed=" + std::to_string(row.index), journal_mark));
    EXPECT_EQ(simulator().Mount().guide_speed, row.index);
  }
  // The last row chose index 0, so that is what must be left in the profile.
  EXPECT_EQ(ProfileValue("GuideRate"), "0");
}

}  // namespace
}  // namespace torvik::indi::testing
