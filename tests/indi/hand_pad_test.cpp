// The hand pad through TELESCOPE_MOTION_NS/WE at TELESCOPE_SLEW_RATE's
// speed, checked at the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "indi_fixture.hpp"

namespace torvik::indi::testing {
namespace {

using IndiHandPad = IndiTest;

// The position of `command` in `commands` from `from` on; npos when absent.
std::size_t IndexOf(const std::vector<std::string>& commands, const std::string& command,
                    std::size_t from = 0) {
  // `from` must not be past the end of the list, so callers assert that an earlier result is not
  // npos before passing it on. The whole command has to match here, while FindCommand compares
  // only a prefix.
  const auto found =
      std::find(commands.begin() + static_cast<std::ptrdiff_t>(from), commands.end(), command);
  // The index counts from the start of the list, not from `from`, so it can serve as the start of
  // the next search.
  return found == commands.end() ? std::string::npos
                                 : static_cast<std::size_t>(found - commands.begin());
}

// The element of TELESCOPE_SLEW_RATE that is on.
std::string SlewRateOn(const IndiClient& client) {
  const auto rate = client.Current("TELESCOPE_SLEW_RATE");
  if (!rate) return "";
  // The map is sorted by name, so if several elements were on, the first by name would be
  // returned. An undefined property and one with nothing on both give an empty string.
  for (const auto& [name, value] : rate->values) {
    if (value == "On") return name;
  }
  return "";
}

// The journal must show three commands in order for each axis: the move's start, its stop only
// after the release, and then the guide speed again.
TEST_F(IndiHandPad, HeldDirectionMovesPastTheDeadManAndItsReleaseRestoresTheGuideSpeed) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const auto rate = client().Current("TELESCOPE_SLEW_RATE");
  ASSERT_TRUE(rate) << "no TELESCOPE_SLEW_RATE";
  ASSERT_EQ(rate->values.size(), 8u);
  ASSERT_TRUE(client().Current("TELESCOPE_MOTION_NS"));
  ASSERT_TRUE(client().Current("TELESCOPE_MOTION_WE"));
  // The expected command is built before anything moves, from the guide speed the controller has
  // at that moment.
  const std::string guide_speed =
      "setspeed?speed=" + std::to_string(simulator().Mount().guide_speed);

  struct Case {
    std::string property;
    std::string member;
    std::string word;
  };
  for (const Case& row : {Case{"TELESCOPE_MOTION_NS", "MOTION_NORTH", "north"},
                          Case{"TELESCOPE_MOTION_WE", "MOTION_EAST", "east"}}) {
    SCOPED_TRACE(row.member);
    // Commands has one entry for each journal entry, so its size also serves as a journal mark.
    const std::size_t from = Commands().size();
    const std::size_t mark = client().Mark();
    client().SetSwitch(kDevice, row.property, {{row.member, true}});
    ASSERT_TRUE(client().WaitForState(row.property, "Busy", mark));
    // Held past the driver's one-second dead-man: the keep-alives hold it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto commands = Commands();
    const std::size_t start = IndexOf(commands, "move?" + row.word + "=1", from);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(IndexOf(commands, "move?" + row.word + "=0", from), std::string::npos)
        << "stopped while held";

    const std::size_t release_mark = client().Mark();
    client().SetSwitch(kDevice, row.property, {{row.member, false}});
    ASSERT_TRUE(client().WaitForState(row.property, "Idle", release_mark));
    // The client's Idle and the journal are separate, so the journal is polled, for up to 100 x 20
    // ms = 2 seconds. Running out is not a failure here; the checks below decide.
    for (int i = 0; i < 100 && IndexOf(Commands(), guide_speed, start) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    commands = Commands();
    const std::size_t stop = IndexOf(commands, "move?" + row.word + "=0", start);
    ASSERT_NE(stop, std::string::npos);
    // Searching from the stop makes the order part of the check: a guide speed sent before the
    // stop does not count.
    EXPECT_NE(IndexOf(commands, guide_speed, stop), std::string::npos)
        << "the guide speed was not put back";
  }
}

// The chosen rate has to show in the first speed command that a move sends, not just in the
// switch.
TEST_F(IndiHandPad, SlewRateChoosesTheControllersSpeed) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const auto rate = client().Current("TELESCOPE_SLEW_RATE");
  ASSERT_TRUE(rate);
  // The elements in the order the driver defined them are the speeds 0..7;
  // choose one that is not on.
  const std::string before = SlewRateOn(client());
  std::string chosen;
  // This leaves the last name in alphabetical order that is not on, because the values are a
  // sorted map and do not keep the driver's order. Any element other than the current one will do.
  for (const auto& [name, value] : rate->values) {
    if (name != before) chosen = name;
  }
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "TELESCOPE_SLEW_RATE", {{chosen, true}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_SLEW_RATE", "Ok", mark));
  // Updates are merged member by member, so the old element reads On until the driver sends it as
  // Off.
  EXPECT_EQ(SlewRateOn(client()), chosen);
  const int guide_speed = simulator().Mount().guide_speed;
  const std::size_t from = Commands().size();
  client().SetSwitch(kDevice, "TELESCOPE_MOTION_WE", {{"MOTION_WEST", true}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_MOTION_WE", "Busy", mark));
  std::optional<sim::JournalEntry> speed;
  // The condition assigns and tests at once: it keeps the first speed command sent since `from`,
  // or gives up after about 2 seconds with `speed` empty.
  for (int i = 0; i < 100 && !(speed = FindCommand("setspeed?", from)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(speed);
  // The direction is released before the speeds are compared, so a mismatch does not leave the
  // mount moving.
  client().SetSwitch(kDevice, "TELESCOPE_MOTION_WE", {{"MOTION_WEST", false}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_MOTION_WE", "Idle", mark));
  // Not the guide speed the controller started at: the chosen one.
  EXPECT_NE(speed->command, "setspeed?speed=" + std::to_string(guide_speed));
}

TEST_F(IndiHandPad, GotoWhileItMovesIsAlertAndAnAbortStopsIt) {
  StartConnected();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = Commands().size();
  const std::size_t mark = client().Mark();
  client().SetSwitch(kDevice, "TELESCOPE_MOTION_NS", {{"MOTION_SOUTH", true}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_MOTION_NS", "Busy", mark));
  // Busy is the driver's word. Waiting for the command in the journal makes sure that the
  // controller is moving when the goto is sent.
  for (int i = 0; i < 100 && !FindCommand("move?south=1", from); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(FindCommand("move?south=1", from));

  const std::size_t goto_mark = client().Mark();
  client().SetNumber(kDevice, "EQUATORIAL_EOD_COORD", {{"RA", 2.0}, {"DEC", 20.0}});
  const auto refused = client().WaitForState("EQUATORIAL_EOD_COORD", "Alert", goto_mark);
  ASSERT_TRUE(refused);
  // The goto must be refused by the driver itself, so no goto command may have reached the
  // controller.
  EXPECT_FALSE(FindCommand("gotoradec?", from));

  const std::size_t abort_mark = client().Mark();
  client().SetSwitch(kDevice, "TELESCOPE_ABORT_MOTION", {{"ABORT", true}});
  ASSERT_TRUE(client().WaitForState("TELESCOPE_ABORT_MOTION", "Ok", abort_mark));
  // This uses the abort's mark, so the Idle may come before or after the abort's own Ok, but one
  // from before the abort does not count.
  const auto idle = client().WaitForState("TELESCOPE_MOTION_NS", "Idle", abort_mark);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->SwitchOn("MOTION_SOUTH"));
  const auto commands = Commands();
  // The Idle state alone would not prove a stop, so the stop command is looked for in the
  // controller's journal as well.
  const std::size_t stop = IndexOf(commands, "move?south=0", from);
  EXPECT_NE(stop, std::string::npos);
}

}  // namespace
}  // namespace torvik::indi::testing
