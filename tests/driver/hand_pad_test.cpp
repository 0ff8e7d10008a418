// The hand pad against the real simulator: what the controller sees for a
// press and a release, the one owner of motion (pulses, gotos and syncs
// refused while the pad moves; a press refused while a pulse or goto
// runs), and the stops that must go out whatever the owner does: an abort,
// the dead-man, the shutdown, the object's release.
#include <algorithm>
#include <functional>

#include "diag/error_constants.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverHandPad = RealTimeDriverTest;

using driver::GuideDirections;
using driver::Telescope;
using sim::Direction;

constexpr std::int32_t kDeadMan = 1000;

class HandPadTest : public DriverHandPad {
 protected:
  // Connected at guide speed index 2, so that its return is told apart
  // from the pad's speeds.
  Telescope& Ready() {
    Telescope& t = Connected();
    t.SetGuideRateDeclination(0.1);
    EXPECT_EQ(t.GetGuideRateIndex(), 2);
    mark_ = sim_.journal().Count();
    return t;
  }
  // The commands since Ready or the last call of this.
  std::vector<std::string> Sent() {
    const auto entries = sim_.journal().Entries();
    std::vector<std::string> sent;
    for (std::size_t i = mark_; i < entries.size(); ++i) {
      if (entries[i].command != "getstatus" && entries[i].command != "gettime") {
        sent.push_back(entries[i].command);
      }
    }
    mark_ = entries.size();
    return sent;
  }
  // Runs `call` as a client call of its own, now.
  void Post(std::function<void()> call) { apartment_.PostCall(std::move(call)); }
  void RunUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < give_up) apartment_.WaitMilliseconds(5);
    EXPECT_TRUE(done()) << "still waiting after 5 s";
  }
  bool Held(Direction d) { return sim_.Mount().Held(d); }

  std::size_t mark_ = 0;
};

TEST_F(HandPadTest, APressSetsItsSpeedThenHoldsTheDirectionAndSlewingReadsTrue) {
  Telescope& t = Ready();
  EXPECT_FALSE(t.Slewing());
  t.HandPadPress(GuideDirections::guideNorth, 5, "page 1", kDeadMan);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"setspeed?speed=5", "move?north=1"}));
  EXPECT_TRUE(Held(Direction::North));
  EXPECT_EQ(sim_.Mount().guide_speed, 5);
  EXPECT_TRUE(t.HandPadMoving());
  EXPECT_EQ(t.HandPadOwner(), "page 1");
  EXPECT_TRUE(t.Slewing());
  // Pressed again, at the same speed: a keep-alive, nothing sent.
  t.HandPadPress(GuideDirections::guideNorth, 5, "page 1", kDeadMan);
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  t.HandPadRelease(GuideDirections::guideNorth, "page 1");
  EXPECT_FALSE(t.Slewing());
}

TEST_F(HandPadTest, TwoDirectionsHeldAndOneReleasedStopsOnlyThatOne) {
  Telescope& t = Ready();
  t.HandPadPress(GuideDirections::guideNorth, 6, "page 1", kDeadMan);
  t.HandPadPress(GuideDirections::guideEast, 6, "page 1", kDeadMan);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"setspeed?speed=6", "move?north=1", "move?east=1"}));
  t.HandPadRelease(GuideDirections::guideNorth, "page 1");
  // No speed back yet: east still moves at the pad's.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"move?north=0"}));
  EXPECT_FALSE(Held(Direction::North));
  EXPECT_TRUE(Held(Direction::East));
  EXPECT_TRUE(t.Slewing());
  // A release of a direction not held, or of another owner, sends nothing.
  t.HandPadRelease(GuideDirections::guideNorth, "page 1");
  t.HandPadRelease(GuideDirections::guideEast, "page 2");
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  t.HandPadRelease(GuideDirections::guideEast, "page 1");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"move?east=0", "setspeed?speed=2"}));
  EXPECT_FALSE(Held(Direction::East));
  EXPECT_EQ(sim_.Mount().guide_speed, 2);
  EXPECT_FALSE(t.HandPadMoving());
  EXPECT_FALSE(t.Slewing());
}

TEST_F(HandPadTest, MotionOfOtherClientsIsRefusedWhileThePadMovesAndNothingIsSent) {
  Telescope& t = Ready();
  t.SetTargetRightAscension(3.0);
  t.SetTargetDeclination(20.0);
  t.HandPadPress(GuideDirections::guideWest, 4, "page 1", kDeadMan);
  Sent();
  const std::pair<std::string_view, std::function<void()>> cases[] = {
      {"PulseGuide", [&] { t.PulseGuide(GuideDirections::guideEast, 200); }},
      {"SlewToCoordinatesAsync", [&] { t.SlewToCoordinatesAsync(4.0, 10.0); }},
      {"SlewToCoordinates", [&] { t.SlewToCoordinates(4.0, 10.0); }},
      {"SlewToTargetAsync", [&] { t.SlewToTargetAsync(); }},
      {"SlewToTarget", [&] { t.SlewToTarget(); }},
      {"SyncToCoordinates", [&] { t.SyncToCoordinates(4.0, 10.0); }},
      {"SyncToTarget", [&] { t.SyncToTarget(); }},
      {"FindHome", [&] { t.FindHome(); }},
      {"HandPadPress", [&] { t.HandPadPress(GuideDirections::guideNorth, 4, "page 2", 500); }},
  };
  for (const auto& [member, call] : cases) {
    SCOPED_TRACE(member);
    const automation::ComError error = ErrorOf(call);
    EXPECT_EQ(error.hresult(), diag::ErrInvalidOperation);
    const std::string reason = member == "HandPadPress" ? std::string(diag::ReasonHandPadOtherOwner)
                                                        : std::string(diag::ReasonHandPadMoving);
    EXPECT_EQ(error.description(),
              "Method " + std::string(member) + " was refused: " + reason + ".");
    EXPECT_EQ(Sent(), std::vector<std::string>{});
  }
  EXPECT_TRUE(Held(Direction::West));
  // A guide rate set meanwhile is kept, and is the speed given back.
  t.SetGuideRateDeclination(0.05);
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  t.HandPadRelease(GuideDirections::guideWest, "page 1");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"move?west=0", "setspeed?speed=1"}));
}

TEST_F(HandPadTest, APressIsRefusedWhileAPulseOrAGotoRuns) {
  Telescope& t = Ready();
  std::optional<automation::ComError> during_pulse;
  bool pulse_done = false;
  Post([&] {
    t.PulseGuide(GuideDirections::guideNorth, 600);
    pulse_done = true;
  });
  Post([&] {
    during_pulse = ErrorOf([&] { t.HandPadPress(GuideDirections::guideSouth, 7, "p", 500); });
  });
  RunUntil([&] { return pulse_done && during_pulse.has_value(); });
  EXPECT_EQ(during_pulse->hresult(), diag::ErrInvalidOperation);
  EXPECT_EQ(during_pulse->description(),
            "Method HandPadPress was refused: " + std::string(diag::ReasonPulseRunning) + ".");

  t.SlewToCoordinatesAsync(6.0, 40.0);
  const automation::ComError during_goto =
      ErrorOf([&] { t.HandPadPress(GuideDirections::guideSouth, 7, "p", 500); });
  EXPECT_EQ(during_goto.hresult(), diag::ErrInvalidOperation);
  EXPECT_EQ(during_goto.description(),
            "Method HandPadPress was refused: " + std::string(diag::ReasonGotoRunning) + ".");
  const auto sent = Sent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& c) { return c.starts_with("move?south"); }),
            0);
  EXPECT_FALSE(t.HandPadMoving());
}

TEST_F(HandPadTest, AnAbortFromAnyoneStopsEveryHeldDirectionAndGivesTheGuideSpeedBack) {
  Telescope& t = Ready();
  t.HandPadPress(GuideDirections::guideNorth, 3, "page 1", kDeadMan);
  t.HandPadPress(GuideDirections::guideWest, 3, "page 1", kDeadMan);
  Sent();
  t.AbortSlew();
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"stop", "move?north=0", "move?west=0", "setspeed?speed=2"}));
  EXPECT_FALSE(Held(Direction::North));
  EXPECT_FALSE(Held(Direction::West));
  EXPECT_FALSE(t.HandPadMoving());
  // The owner learns of it at its next keep-alive.
  EXPECT_EQ(ErrorOf([&] { t.HandPadKeepAlive("page 1"); }).hresult(), diag::ErrInvalidOperation);
  // And motion is free again.
  t.PulseGuide(GuideDirections::guideEast, 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"move?east=1", "move?east=0"}));
}

TEST_F(HandPadTest, WithoutKeepAlivesTheDeadManStopsTheMountItself) {
  Telescope& t = Ready();
  t.HandPadPress(GuideDirections::guideSouth, 7, "page 1", 300);
  // Kept alive for well past its dead-man time, it keeps moving.
  const auto kept_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (std::chrono::steady_clock::now() < kept_until) {
    t.HandPadKeepAlive("page 1");
    apartment_.WaitMilliseconds(100);
  }
  EXPECT_TRUE(Held(Direction::South));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"setspeed?speed=7", "move?south=1"}));
  // Then nothing: the driver stops it.
  RunUntil([&] { return !t.HandPadMoving(); });
  EXPECT_EQ(Sent(), (std::vector<std::string>{"move?south=0", "setspeed?speed=2"}));
  EXPECT_FALSE(Held(Direction::South));
  EXPECT_EQ(sim_.Mount().guide_speed, 2);
  EXPECT_EQ(ErrorOf([&] { t.HandPadKeepAlive("page 1"); }).hresult(), diag::ErrInvalidOperation);
  // The owner's release after the dead-man's stop changes nothing.
  t.HandPadRelease(GuideDirections::guideSouth, "page 1");
  EXPECT_EQ(Sent(), std::vector<std::string>{});
}

TEST_F(HandPadTest, APulseThatComesWhileTheGuideSpeedGoesBackWaitsForIt) {
  Telescope& t = Ready();
  t.HandPadPress(GuideDirections::guideNorth, 7, "page 1", kDeadMan);
  Sent();
  sim_.faults().Set({sim::Fault::Delay(100, "move")});
  int done = 0;
  Post([&] {
    t.HandPadRelease(GuideDirections::guideNorth, "page 1");
    ++done;
  });
  Post([&] {
    t.PulseGuide(GuideDirections::guideEast, 1);
    ++done;
  });
  RunUntil([&] { return done == 2; });
  EXPECT_EQ(Sent(), (std::vector<std::string>{"move?north=0", "setspeed?speed=2", "move?east=1",
                                              "move?east=0"}));
}

TEST_F(HandPadTest, ShutdownAndTheObjectsReleaseStopThePad) {
  {
    Telescope& t = Ready();
    t.HandPadPress(GuideDirections::guideEast, 5, "page 1", kDeadMan);
    Sent();
    EXPECT_EQ(t.Shutdown(), (std::vector<std::string>{"move?east=0"}));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"move?east=0", "setspeed?speed=2"}));
    EXPECT_EQ(ErrorOf([&] {
                t.HandPadPress(GuideDirections::guideEast, 5, "page 1", kDeadMan);
              }).hresult(),
              diag::ErrShuttingDown);
  }
  telescopes_.clear();
  {
    Telescope& t = Ready();
    t.HandPadPress(GuideDirections::guideWest, 5, "page 1", kDeadMan);
    Sent();
    telescopes_.clear();
    EXPECT_EQ(Sent(), (std::vector<std::string>{"move?west=0", "setspeed?speed=2"}));
    EXPECT_FALSE(Held(Direction::West));
  }
  {
    Telescope& t = Ready();
    t.HandPadPress(GuideDirections::guideNorth, 5, "page 1", kDeadMan);
    Sent();
    t.SetConnected(false);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"move?north=0", "setspeed?speed=2"}));
    EXPECT_FALSE(Held(Direction::North));
  }
}

// Many clients at once, pressing and pulsing: the controller never sees a
// pulse's start while the pad holds its speed, nor the pad's speed while a
// pulse runs, and every press that lost was told why.
TEST_F(HandPadTest, AStormOfPressesAndPulsesKeepsOneOwnerOfMotion) {
  Telescope& t = Ready();
  constexpr std::size_t kClients = 12;
  std::size_t done = 0;
  std::size_t presses_won = 0;
  std::size_t pulses_done = 0;
  std::vector<std::int32_t> refusals;
  // Three rounds: two presses at once (one wins, held 40 ms), a pulse and a
  // press while it is held, then two pulses at once (30 ms each) and a
  // press and a pulse while they run.
  struct Arrival {
    int at_ms;
    bool press;
  };
  constexpr Arrival kRound[] = {{10, true},  {10, true},  {20, false}, {30, true},
                                {70, false}, {70, false}, {80, true},  {85, false}};
  constexpr int kRoundMs = 140;
  static_assert(std::size(kRound) * 3 == 2 * kClients);
  std::vector<int> keys(2 * kClients);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Arrival arrival = kRound[i % std::size(kRound)];
    std::function<void()> call;
    if (arrival.press) {
      call = [&, owner = "client " + std::to_string(i)] {
        try {
          t.HandPadPress(GuideDirections::guideNorth, 7, owner, kDeadMan);
          ++presses_won;
          apartment_.WaitMilliseconds(40);
          t.HandPadRelease(GuideDirections::guideNorth, owner);
        } catch (const automation::ComError& e) {
          refusals.push_back(e.hresult());
        }
        ++done;
      };
    } else {
      call = [&] {
        try {
          t.PulseGuide(GuideDirections::guideEast, 30);
          ++pulses_done;
        } catch (const automation::ComError& e) {
          refusals.push_back(e.hresult());
        }
        ++done;
      };
    }
    const void* key = &keys[i];
    const int at_ms = arrival.at_ms + kRoundMs * static_cast<int>(i / std::size(kRound));
    apartment_.SetTimer(key, 0, at_ms, [this, key, call] {
      apartment_.KillTimer(key, 0);
      apartment_.PostCall(call);
    });
  }
  RunUntil([&] { return done == 2 * kClients; });
  // The two presses at once: one wins, one is refused. How the pulses fare
  // depends on the timers' lateness on a loaded machine.
  EXPECT_GT(presses_won, 0u);
  EXPECT_GT(refusals.size(), 0u);
  EXPECT_EQ(presses_won + pulses_done + refusals.size(), 2u * kClients);
  for (const std::int32_t refusal : refusals) EXPECT_EQ(refusal, diag::ErrInvalidOperation);
  EXPECT_FALSE(t.HandPadMoving());

  bool pad = false;
  bool pulsing = false;
  for (const std::string& command : Sent()) {
    SCOPED_TRACE(command);
    if (command == "setspeed?speed=7") {
      EXPECT_FALSE(pulsing) << "the pad's speed while a pulse ran";
      pad = true;
    } else if (command == "setspeed?speed=2") {
      pad = false;
    } else if (command == "move?east=1") {
      EXPECT_FALSE(pad) << "a pulse while the pad held the speed";
      pulsing = true;
    } else if (command == "move?east=0") {
      pulsing = false;
    }
  }
  EXPECT_FALSE(pad);
  EXPECT_FALSE(pulsing);
  EXPECT_FALSE(Held(Direction::North));
  EXPECT_FALSE(Held(Direction::East));
}

TEST_F(HandPadTest, ArgumentsOutsideTheirRangesAreRefusedBeforeAnythingMoves) {
  Telescope& t = Ready();
  const struct {
    int direction;
    int speed;
    std::string owner;
    std::int32_t deadman_ms;
    std::string description;
  } cases[] = {
      {4, 3, "p", 500, "Method HandPadPress Direction = 4"},
      {-1, 3, "p", 500, "Method HandPadPress Direction = -1"},
      {0, 8, "p", 500, "Method HandPadPress Speed = 8"},
      {0, -1, "p", 500, "Method HandPadPress Speed = -1"},
      {0, 3, "p", 0, "Method HandPadPress DeadManMs = 0"},
      {0, 3, "p", 1001, "Method HandPadPress DeadManMs = 1001"},
      {0, 3, "", 500, "Method HandPadPress Owner = \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const automation::ComError error = ErrorOf([&] {
      t.HandPadPress(static_cast<GuideDirections>(c.direction), static_cast<std::int16_t>(c.speed),
                     c.owner, c.deadman_ms);
    });
    EXPECT_EQ(error.hresult(), diag::ErrInvalidValue);
    EXPECT_EQ(error.description(), c.description + std::string(diag::MsgInvalidValue));
  }
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  EXPECT_FALSE(t.HandPadMoving());
}

}  // namespace
}  // namespace torvik::testing
