// Pulse guiding timed by the driver and seen at the controller, and the
// guide speeds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "indi_fixture.hpp"

namespace torvik::indi::testing {
namespace {

using IndiGuiding = IndiTest;

TEST_F(IndiGuiding, TimedPulseReachesTheControllerWithItsDuration) {
  StartConnected();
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
    const std::size_t journal_mark = simulator().journal().Entries().size();
    const std::size_t mark = client().Mark();
    client().SetNumber(kDevice, row.property, {{row.member, kPulseMs}});
    EXPECT_TRUE(client().WaitForState(row.property, "Busy", mark));
    const auto done = client().WaitForState(row.property, "Idle", mark);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Number(row.member), 0.0);

    const auto start = FindCommand("move?" + row.word + "=1", journal_mark);
    const auto stop = FindCommand("move?" + row.word + "=0", journal_mark);
    ASSERT_TRUE(start);
    ASSERT_TRUE(stop);
    EXPECT_GT(stop->sequence, start->sequence);
    // The journal stamps whole milliseconds.
    EXPECT_GE(stop->time_ms - start->time_ms, kPulseMs - 1);
  }
}

TEST_F(IndiGuiding, OtherPropertiesAnswerWhileAPulseRuns) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t mark = client().Mark();
  client().SetNumber(kDevice, "TELESCOPE_TIMED_GUIDE_NS", {{"TIMED_GUIDE_N", 3000}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Busy", mark));
  client().SetNumber(kDevice, "TORVIK_POLLING_INTERVAL", {{"INTERVAL", 4}});
  ASSERT_TRUE(client().WaitForState("TORVIK_POLLING_INTERVAL", "Ok", mark));
  // INDI's loop answered while the pulse was still being timed.
  EXPECT_FALSE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Idle", mark,
                                     std::chrono::milliseconds(0)));
  EXPECT_TRUE(client().WaitForState("TELESCOPE_TIMED_GUIDE_NS", "Idle", mark));
}

TEST_F(IndiGuiding, GuideSpeedSwitchSendsTheIndexAndKeepsIt) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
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
  const auto rate = client().WaitForState("GUIDE_RATE", "Ok", mark);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->Number("GUIDE_RATE_WE"), 48.0);
  EXPECT_EQ(rate->Number("GUIDE_RATE_NS"), 48.0);
  EXPECT_TRUE(FindCommand("setspeed?speed=3", journal_mark));
  EXPECT_EQ(simulator().Mount().guide_speed, 3);
  EXPECT_EQ(ProfileValue("GuideRate"), "3");
}

}  // namespace
}  // namespace torvik::indi::testing
