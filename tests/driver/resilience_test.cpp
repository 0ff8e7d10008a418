// A night in the field: a controller whose answers get lost, that goes away
// and comes back, or restarts. The stops still reach it, motion whose
// answer was lost is told as it went, and the driver reconnects by itself
// while its clients hold the connection. Everything runs against the real
// simulator with a slow mount, so that a slew is still running when the
// fault strikes; the journal says what reached the controller.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "diag/error_constants.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using driver::GuideDirections;
using driver::Telescope;

class DriverResilience : public RealTimeDriverTest {
 protected:
  DriverResilience() {
    slow_.Start();
    SetSetting("Port", std::to_string(slow_.port()));
    // Polls that go to the controller every 100 ms.
    SetSetting("Polling Interval", "1");
    SetSetting("Request Timeout", "300");
  }

  // A reconnection may be in the middle of a request: it must be over
  // before the fixture takes the link down under it.
  ~DriverResilience() override {
    slow_.faults().Clear();
    for (const auto& t : telescopes_) {
      try {
        t->SetConnected(false);
      } catch (const automation::ComError&) {
      }
    }
    const auto start = std::chrono::steady_clock::now();
    while (platform::Apartment::Current().CallsRunning() > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      Wait(10);
    }
  }

  // The commands the slow controller received from entry `from` on, with
  // what became of each.
  std::vector<std::string> Sent(std::size_t from = 0) const {
    std::vector<std::string> sent;
    const auto entries = slow_.journal().Entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
      sent.push_back(entries[i].command + " " + std::string(sim::OutcomeName(entries[i].outcome)));
    }
    return sent;
  }
  std::size_t Count() const { return slow_.journal().Entries().size(); }
  static bool Has(const std::vector<std::string>& sent, const std::string& line) {
    return std::find(sent.begin(), sent.end(), line) != sent.end();
  }
  static void Wait(std::int64_t ms) { platform::Apartment::Current().WaitMilliseconds(ms); }

  // Connected again without anyone's connect: how long it took, or none
  // within the outer limit only a fault could exceed.
  static std::optional<std::chrono::milliseconds> TimeToReconnect(Telescope& t) {
    const auto start = std::chrono::steady_clock::now();
    while (!t.GetConnected()) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return std::nullopt;
      Wait(10);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // Two degrees a second: a slew across the sky runs for a minute.
  sim::Simulator slow_{sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 2}}};
};

constexpr double kFarRa = 12.0;
constexpr double kFarDec = 60.0;

// A lost poll disconnected the driver, and then AbortSlew answered "not
// connected" and sent nothing, and so did the shutdown: the mount slewed on.
TEST_F(DriverResilience, AStopAfterALostPollStillReachesTheController) {
  const struct {
    const char* name;
    std::function<void(Telescope&)> stop;
  } cases[] = {
      {"AbortSlew", [](Telescope& t) { t.AbortSlew(); }},
      {"Shutdown", [](Telescope& t) { EXPECT_EQ(t.Shutdown(), std::vector<std::string>{"stop"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slow_.faults().Clear();
    Telescope& t = Connected();
    t.SlewToCoordinatesAsync(kFarRa, kFarDec);
    ASSERT_TRUE(slow_.Mount().slewing);
    // Every poll is lost from now on: the driver drops its connection.
    slow_.faults().Set({sim::Fault::Drop(1, "getstatus")});
    Wait(150);
    try {
      t.RightAscension();
    } catch (const automation::ComError&) {
    }
    EXPECT_FALSE(t.GetConnected());
    const std::size_t before = Count();
    c.stop(t);
    EXPECT_TRUE(Has(Sent(before), "stop answered")) << "the stop did not reach the controller";
    EXPECT_FALSE(slow_.Mount().slewing) << "the mount slews on";
    telescopes_.clear();
  }
}

// A pulse whose end came during an outage: its stop goes out all the same.
TEST_F(DriverResilience, APulseEndingDuringAnOutageStillStops) {
  Telescope& t = Connected();
  slow_.faults().Set({sim::Fault::Drop(1, "getstatus")});
  std::optional<automation::ComError> error;
  platform::Apartment& apartment = platform::Apartment::Current();
  static const int owner = 0;
  // A poll of another call fails in the middle of the pulse.
  apartment.SetTimer(&owner, 1, 150, [&] {
    apartment.KillTimer(&owner, 1);
    apartment.PostCall([&] {
      try {
        t.RightAscension();
      } catch (const automation::ComError&) {
      }
    });
  });
  t.PulseGuide(GuideDirections::guideNorth, 400);
  const auto sent = Sent();
  EXPECT_TRUE(Has(sent, "move?north=1 answered"));
  EXPECT_TRUE(Has(sent, "move?north=0 answered"));
  EXPECT_FALSE(slow_.Mount().Held(sim::Direction::North));
}

// A partition longer than an abort's tries: its "stop" never got through,
// and after the reconnection nothing sent it again, so the mount slewed on
// (a guide motor, in the field test, ran on).
TEST_F(DriverResilience, AStopLostToAPartitionLongerThanItsTriesWasNeverSentAgain) {
  Telescope& t = Connected();
  t.SlewToCoordinatesAsync(kFarRa, kFarDec);
  ASSERT_TRUE(slow_.Mount().slewing);
  // Nothing reaches the controller: every request is closed unanswered.
  slow_.faults().Set({sim::Fault::Close()});
  const automation::ComError error = ErrorOf([&] { t.AbortSlew(); });
  EXPECT_NE(error.description().find("\"stop\""), std::string::npos) << error.description();
  ASSERT_TRUE(slow_.Mount().slewing);
  Wait(600);
  const std::size_t before = Count();
  slow_.faults().Clear();
  ASSERT_TRUE(TimeToReconnect(t)) << "not connected again";
  const auto sent = Sent(before);
  const auto start = std::find(sent.begin(), sent.end(), "start answered");
  ASSERT_NE(start, sent.end());
  // The stop goes first, before anything else may move the mount.
  ASSERT_NE(start + 1, sent.end());
  EXPECT_EQ(*(start + 1), "stop answered");
  EXPECT_FALSE(slow_.Mount().slewing) << "the mount slews on";
}

// Under 10% packet loss a pulse's stop timed out, was owed, and was lost
// again when the reconnection sent it; the reconnection went on to connect,
// and nothing sent the stop after that: the guide motor ran on.
TEST_F(DriverResilience, AnOwedStopLostAgainAtTheReconnectionWasForgotten) {
  Telescope& t = Connected();
  platform::Apartment& apartment = platform::Apartment::Current();
  static const int owner = 0;
  // The link goes in the middle of the pulse, so its stop is owed.
  apartment.SetTimer(&owner, 1, 150, [&] {
    apartment.KillTimer(&owner, 1);
    slow_.faults().Set({sim::Fault::Close()});
  });
  ErrorOf([&] { t.PulseGuide(GuideDirections::guideNorth, 300); });
  ASSERT_TRUE(slow_.Mount().Held(sim::Direction::North));
  // The link returns for everything but the stop.
  slow_.faults().Set({sim::Fault::Close("move")});
  const std::size_t before = Count();
  const auto start = std::chrono::steady_clock::now();
  while (!Has(Sent(before), "move?north=0 closed") &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    Wait(10);
  }
  ASSERT_TRUE(Has(Sent(before), "move?north=0 closed")) << "the owed stop was not sent again";
  Wait(300);
  EXPECT_FALSE(t.GetConnected()) << "connected with a stop still owed";
  slow_.faults().Clear();
  ASSERT_TRUE(TimeToReconnect(t)) << "not connected again";
  EXPECT_TRUE(Has(Sent(before), "move?north=0 answered"));
  EXPECT_FALSE(slow_.Mount().Held(sim::Direction::North)) << "the guide motor runs on";
}

// A stop that was lost once is sent again; one that never gets through is
// reported after a bounded number of attempts.
TEST_F(DriverResilience, ALostStopIsSentAgainUntilAnsweredOrALimit) {
  // The connect's own stop is the first; the abort's is the second, lost.
  slow_.faults().Set({sim::Fault::Drop(2, "stop")});
  Telescope& t = Connected();
  t.SlewToCoordinatesAsync(kFarRa, kFarDec);
  std::size_t before = Count();
  t.AbortSlew();
  std::vector<std::string> sent = Sent(before);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "stop closed"), 1);
  EXPECT_TRUE(Has(sent, "stop answered"));
  EXPECT_FALSE(slow_.Mount().slewing);

  slow_.faults().Set({sim::Fault::Close("stop")});
  before = Count();
  const auto start = std::chrono::steady_clock::now();
  const automation::ComError error = ErrorOf([&] { t.AbortSlew(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  sent = Sent(before);
  const auto attempts = std::count(sent.begin(), sent.end(), "stop closed");
  EXPECT_GE(attempts, 2);
  EXPECT_EQ(error.hresult(), diag::ErrNotConnected);
  EXPECT_NE(error.description().find("sent " + std::to_string(attempts) + " times"),
            std::string::npos)
      << error.description();
}

// With "garbage@gotoradec" the goto answered "not connected" while the
// mount slewed to the target.
TEST_F(DriverResilience, AGotoWhoseAnswerWasLostIsToldByTheStatus) {
  Telescope& t = Connected();
  slow_.faults().Set({sim::Fault::Garbage("gotoradec")});
  const std::size_t before = Count();
  t.SlewToCoordinatesAsync(kFarRa, kFarDec);
  slow_.faults().Clear();
  EXPECT_TRUE(slow_.Mount().slewing);
  const auto sent = Sent(before);
  const auto go = std::find_if(sent.begin(), sent.end(),
                               [](const std::string& s) { return s.starts_with("gotoradec?"); });
  ASSERT_NE(go, sent.end());
  EXPECT_NE(std::find(go, sent.end(), "getstatus answered"), sent.end())
      << "no status read after the goto";
  EXPECT_TRUE(t.GetConnected());
  EXPECT_TRUE(t.Slewing());
}

// Where the status cannot tell (a sync, a speed), the error says that the
// outcome is unknown; a goto the status shows not running was not taken.
TEST_F(DriverResilience, AMotionCommandWhoseAnswerWasLostSaysWhatIsKnown) {
  const struct {
    const char* name;
    sim::Fault fault;
    std::function<void(Telescope&)> call;
    const char* says;
  } cases[] = {
      {"sync answered with garbage", sim::Fault::Garbage("align"),
       [](Telescope& t) { t.SyncToCoordinates(3.0, 20.0); },
       "whether it was carried out is unknown"},
      {"sync answered without the comment", sim::Fault::NoComment("align"),
       [](Telescope& t) { t.SyncToCoordinates(3.0, 20.0); },
       "whether it was carried out is unknown"},
      {"guide rate answered with garbage", sim::Fault::Garbage("setspeed"),
       [](Telescope& t) { t.SetGuideRateDeclination(0.05); },
       "whether it was carried out is unknown"},
      {"goto lost on the way", sim::Fault::Drop(1, "gotoradec"),
       [](Telescope& t) { t.SlewToCoordinatesAsync(kFarRa, kFarDec); },
       "the status after it shows no slew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slow_.faults().Clear();
    Telescope& t = Connected();
    slow_.faults().Set({c.fault});
    const automation::ComError error = ErrorOf([&] { c.call(t); });
    EXPECT_NE(error.description().find(c.says), std::string::npos) << error.description();
    EXPECT_EQ(error.description().rfind("The answer of the hand controller to \"", 0), 0u)
        << error.description();
    slow_.faults().Clear();
    EXPECT_TRUE(TimeToReconnect(t)) << "not connected again";
    telescopes_.clear();
  }
}

// A controller that went away and came back restarted: Connected kept
// reading true, and every goto was refused (ERROR=MODE) until every client
// let go. Now the calls during the outage are refused at once, saying which
// controller is gone and for how long, and the driver connects again by
// itself once it answers.
TEST_F(DriverResilience, AControllerThatRestartedIsConnectedAgainByItself) {
  Telescope& t = Connected();
  std::vector<std::string> notices;
  t.Context().diag().notices = [&](const std::string& line) { notices.push_back(line); };
  slow_.Stop();
  Wait(150);
  try {
    t.RightAscension();
  } catch (const automation::ComError&) {
  }
  ASSERT_FALSE(t.GetConnected());
  ASSERT_TRUE(t.Outage());
  Wait(300);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const automation::ComError error = ErrorOf([&] { t.Slewing(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "not at once";
    EXPECT_EQ(error.hresult(), diag::ErrNotConnected);
    EXPECT_EQ(error.description().rfind(" failed as the telescope is not connected: the hand "
                                        "controller at 127.0.0.1:" +
                                            std::to_string(slow_.port()) + " has been gone for ",
                                        0),
              0u)
        << error.description();
    EXPECT_NE(error.description().find("reconnects by itself"), std::string::npos);
  }
  const std::size_t before = Count();
  slow_.Reboot();
  const auto took = TimeToReconnect(t);
  ASSERT_TRUE(took) << "not connected again";
  std::cout << "[ measured ] reconnected " << took->count()
            << " ms after the controller came back\n";
  t.SlewToCoordinatesAsync(kFarRa, kFarDec);
  EXPECT_TRUE(slow_.Mount().slewing);
  const auto sent = Sent(before);
  EXPECT_EQ(sent.front(), "start answered");
  // The reconnection's steps hold no reset.
  EXPECT_FALSE(Has(sent, "stop answered"));
  // The operator hears of both ends of the outage, with the trace off.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("is gone"), std::string::npos) << notices[0];
  EXPECT_NE(notices[1].find("is back after"), std::string::npos) << notices[1];
  t.Context().diag().notices = {};
}

// A restart between two polls: the next status shows INIT, and the driver
// connects again at once, so that the next goto is not refused.
TEST_F(DriverResilience, AStatusInInitIsARestartNoticed) {
  Telescope& t = Connected();
  slow_.Reboot();
  Wait(150);
  t.RightAscension();
  const auto took = TimeToReconnect(t);
  ASSERT_TRUE(took);
  std::cout << "[ measured ] reconnected " << took->count() << " ms after the INIT status\n";
  EXPECT_EQ(slow_.Mount().state, "SCOPE");
  t.SlewToCoordinatesAsync(kFarRa, kFarDec);
  EXPECT_TRUE(slow_.Mount().slewing);
}

// A blip in the network: the mount goes on slewing, and the driver, once
// connected again, has sent no stop of its own.
TEST_F(DriverResilience, AMountSlewingThroughABlipKeepsSlewing) {
  Telescope& t = Connected();
  t.SlewToCoordinatesAsync(kFarRa, kFarDec);
  const std::size_t before = Count();
  slow_.Stop();
  Wait(150);
  try {
    t.Slewing();
  } catch (const automation::ComError&) {
  }
  EXPECT_FALSE(t.GetConnected());
  Wait(300);
  slow_.Resume();
  const auto took = TimeToReconnect(t);
  ASSERT_TRUE(took);
  std::cout << "[ measured ] reconnected " << took->count() << " ms after the link came back\n";
  EXPECT_TRUE(slow_.Mount().slewing);
  EXPECT_TRUE(t.Slewing());
  EXPECT_FALSE(Has(Sent(before), "stop answered"));
}

// A client's disconnect ends the reconnection: a driver let go sends
// nothing, stops included.
TEST_F(DriverResilience, ADriverLetGoDuringAnOutageSendsNothing) {
  Telescope& t = Connected();
  slow_.Stop();
  Wait(150);
  try {
    t.RightAscension();
  } catch (const automation::ComError&) {
  }
  t.SetConnected(false);
  const std::size_t before = Count();
  slow_.Resume();
  Wait(1'500);
  EXPECT_EQ(Count(), before);
  EXPECT_FALSE(t.GetConnected());
  EXPECT_EQ(ErrorOf([&] { t.AbortSlew(); }).description(), diag::MsgNotConnected);
  EXPECT_EQ(Count(), before);
}

}  // namespace
}  // namespace torvik::testing
