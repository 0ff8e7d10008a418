// On a real terminal (a tmux pane): the slew's progress bar and the
// --watch table are redrawn in place, so the screen holds one of each while
// the raw output holds every redraw.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class CliTerminal : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (RunProgram("/bin/sh", {"-c", "command -v tmux"}).status != 0) {
      GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    }
    socket_ = (folder_ / "tmux.socket").string();
  }
  void TearDown() override {
    if (!socket_.empty()) RunProgram("/bin/sh", {"-c", "tmux -S '" + socket_ + "' kill-server"});
    CliTest::TearDown();
  }

  // Runs the command line in a pane of its own; returns the screen once it
  // has ended, and leaves its raw output in raw_.
  std::string RunInPane(const std::string& command) {
    const std::string raw_file = (folder_ / "raw.txt").string();
    const std::string script = (folder_ / "pane.sh").string();
    std::ofstream(script) << command << "\necho EXIT=$?\nsleep 60\n";
    // The server that this starts keeps whatever outputs it was given, so
    // it gets none of the harness's pipes.
    const RunResult started =
        RunProgram("/bin/sh", {"-c", "tmux -S '" + socket_ +
                                         "' new-session -d -x 120 -y 40 \"sleep 0.3; sh '" +
                                         script + "'\" </dev/null >/dev/null 2>&1"});
    EXPECT_EQ(started.status, 0) << started.err;
    RunProgram("/usr/bin/env",
               {"tmux", "-S", socket_, "pipe-pane", "-o", "cat >> '" + raw_file + "'"});
    std::string screen;
    const auto limit = std::chrono::steady_clock::now() + kProcessGuard;
    while (std::chrono::steady_clock::now() < limit) {
      screen = RunProgram("/usr/bin/env", {"tmux", "-S", socket_, "capture-pane", "-p"}).out;
      if (screen.find("EXIT=") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(raw_file);
    std::stringstream text;
    text << in.rdbuf();
    raw_ = text.str();
    return screen;
  }

  std::string Command(const std::string& arguments) {
    return std::string(TORVIK_BINARY) + " --profile '" + profile_ + "' " + arguments;
  }

  std::string socket_;
  std::string raw_;
};

TEST_F(CliTerminal, TheSlewsProgressBarIsRedrawnOnOneLine) {
  StartSimulator({"--slew-rate", "10"});
  // The target near the meridian, whenever the test runs: a slew below the
  // horizon is refused.
  ASSERT_EQ(Torvik({"put", "UTCDate", kTargetOnTheMeridianUtc}).status, 0);
  const std::string screen = RunInPane(Command("slew 01:00:00 +10:00:00"));
  ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(Count(screen, "\xC2\xB0 left"), 1u) << screen;
  EXPECT_NE(screen.find("] 100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("from the target"), std::string::npos) << screen;
  // The bar was drawn more than once, each time over the last.
  EXPECT_GE(Count(raw_, "\r["), 3u) << raw_;
}

TEST_F(CliTerminal, TheWatchTableIsRedrawnInPlace) {
  StartSimulator();
  const std::string screen = RunInPane(Command("status --watch --interval 0.2 --count 4"));
  ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(Count(screen, "Right ascension"), 1u) << screen;
  EXPECT_EQ(Count(screen, "Sidereal time"), 1u) << screen;
  EXPECT_EQ(Count(screen, "Age "), 1u) << screen;
  // Four tables were written, the last three after moving up over the one
  // before.
  EXPECT_EQ(Count(raw_, "Right ascension"), 4u) << raw_;
  EXPECT_EQ(Count(raw_, "\x1b[11A"), 3u);
}

}  // namespace
}  // namespace torvik::testing
