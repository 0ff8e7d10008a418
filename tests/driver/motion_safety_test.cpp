// Motion that must always stop: a guide pulse ended by an abort from any
// client and by the shutdown, the waits of a synchronous slew and of
// homing given up at the shutdown, and the stops a driver that goes away
// still sends for the motion it started.
#include <algorithm>
#include <chrono>

#include "diag/error_constants.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverMotionSafety = RealTimeDriverTest;

using driver::GuideDirections;
using driver::Telescope;

std::map<std::string, std::string> SlewingController() {
  return {
      {"start", "OK"},
      {"version", "version=1.3"},
      {"getstatus", "RA=1+00&DEC=+10+00&GOTO=1"},
      {"getplace", "longitude=E000+00&latitude=N35+00&timezone=0"},
      {"gettime", "time=2000+01+01+12+00+00"},
  };
}

bool Contains(const std::vector<std::string>& commands, const std::string& command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// Runs `action` on the apartment after `ms`, as a client call (let into
// the wait) when `as_call`, else as an event.
void After(std::int64_t ms, bool as_call, std::function<void()> action) {
  static const int owner = 0;
  platform::Apartment& apartment = platform::Apartment::Current();
  apartment.SetTimer(&owner, 7, ms, [&apartment, as_call, action = std::move(action)] {
    apartment.KillTimer(&owner, 7);
    if (as_call) {
      apartment.PostCall(action);
    } else {
      apartment.Post(action);
    }
  });
}

std::chrono::steady_clock::duration Timed(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start;
}

TEST_F(DriverMotionSafety, AMotorNobodyCouldStopEndsOnAnAbortLetIntoThePulsesWait) {
  Telescope& t = Connected();
  After(200, true, [&] { t.AbortSlew(); });
  const std::uint64_t before = sim_.journal().Count();
  const auto took = Timed([&] { t.PulseGuide(GuideDirections::guideNorth, 60'000); });
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto entries = sim_.journal().Entries();
  std::vector<std::string> sent;
  for (std::size_t i = before; i < entries.size(); ++i) sent.push_back(entries[i].command);
  EXPECT_EQ(sent, (std::vector<std::string>{"move?north=1", "stop", "move?north=0"}));
  EXPECT_EQ(t.IsPulseGuiding(), "False");
  EXPECT_FALSE(sim_.Mount().Held(sim::Direction::North));
}

// A pulse that began while an abort's "stop" was on its way was ended by
// that abort, whose "move?north=0" went ahead of the pulse's own start,
// still waiting for the link: the controller got "move?north=0", then
// "move?north=1", and nothing ever stopped the motor. The field tests'
// storm (a guider and a slewer on a good link) found it.
TEST_F(DriverMotionSafety, APulseBegunDuringAnAbortsStopLeftTheMotorRunning) {
  Telescope& t = Connected();
  // The abort's "stop" holds the link for 300 ms; the pulse begins
  // meanwhile, and its start waits behind it.
  sim_.faults().Set({sim::Fault::Delay(300, "stop")});
  bool pulse_done = false;
  bool abort_done = false;
  After(0, true, [&] {
    After(50, true, [&] {
      try {
        t.PulseGuide(GuideDirections::guideNorth, 2000);
      } catch (const automation::ComError&) {
        // Cut short by the abort, or called off before its start went
        // out: either is the guider's to hear; the motor is what this is
        // about.
      }
      pulse_done = true;
    });
    t.AbortSlew();
    abort_done = true;
  });
  while (!pulse_done || !abort_done) apartment_.WaitMilliseconds(10);
  sim_.faults().Clear();
  std::vector<std::string> north;
  for (const std::string& command : Commands()) {
    if (command.rfind("move?north=", 0) == 0) north.push_back(command);
  }
  EXPECT_FALSE(sim_.Mount().Held(sim::Direction::North))
      << "the motor runs on; north commands: " << ::testing::PrintToString(north);
  EXPECT_EQ(t.IsPulseGuiding(), "False");
}

TEST_F(DriverMotionSafety, ShutdownEndsAPulseInProgressAndSaysSoToTheGuider) {
  Telescope& t = Connected();
  std::vector<std::string> stops;
  After(200, false, [&] { stops = t.Shutdown(); });
  std::optional<automation::ComError> error;
  const auto took =
      Timed([&] { error = ErrorOf([&] { t.PulseGuide(GuideDirections::guideWest, 60'000); }); });
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(error->hresult(), diag::ErrShuttingDown);
  EXPECT_EQ(error->description(), "Method PulseGuide was stopped: the driver is shutting down.");
  EXPECT_EQ(stops, (std::vector<std::string>{"move?west=0"}));
  EXPECT_EQ(Commands().back(), "move?west=0");
  EXPECT_FALSE(sim_.Mount().Held(sim::Direction::West));
  // Motion asked for afterwards is refused before anything is sent.
  const std::size_t before = Commands().size();
  EXPECT_EQ(ErrorOf([&] { t.PulseGuide(GuideDirections::guideWest, 10); }).hresult(),
            diag::ErrShuttingDown);
  EXPECT_EQ(ErrorOf([&] { t.SlewToCoordinatesAsync(1.0, 1.0); }).hresult(), diag::ErrShuttingDown);
  EXPECT_EQ(ErrorOf([&] { t.FindHome(); }).hresult(), diag::ErrShuttingDown);
  EXPECT_EQ(Commands().size(), before);
}

struct WaitCase {
  const char* name;
  std::function<void(Telescope&)> call;
  const char* command;  // the motion command the call sent
  const char* description;
};

TEST_F(DriverMotionSafety, ShutdownDuringASynchronousSlewOrHomingEndsTheWaitAndStopsTheMount) {
  const WaitCase cases[] = {
      {"SlewToCoordinates", [](Telescope& t) { t.SlewToCoordinates(2.0, 20.0); },
       "gotoradec?RA=02+00.0&DEC=+20+00.0",
       "Method SlewToCoordinates was stopped: the driver is shutting down."},
      {"FindHome", [](Telescope& t) { t.FindHome(); }, "home?home",
       "Method FindHome was stopped: the driver is shutting down."},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A controller whose mount never arrives.
    UseScriptedController(SlewingController());
    Telescope& t = Connected();
    std::vector<std::string> stops;
    After(300, false, [&] { stops = t.Shutdown(); });
    const std::size_t before = ScriptedCommands().size();
    std::optional<automation::ComError> error;
    const auto took = Timed([&] { error = ErrorOf([&] { c.call(t); }); });
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(error->hresult(), diag::ErrShuttingDown);
    EXPECT_EQ(error->description(), c.description);
    EXPECT_EQ(stops, (std::vector<std::string>{"stop"}));
    const auto sent = ScriptedCommands();
    const auto command =
        std::find(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), c.command);
    ASSERT_NE(command, sent.end());
    EXPECT_NE(std::find(command, sent.end(), "stop"), sent.end()) << "no stop after the command";
    EXPECT_FALSE(t.AtHome());
  }
}

TEST_F(DriverMotionSafety, ADriverLetGoMidSlewStillSendsItsStop) {
  UseScriptedController(SlewingController());
  {
    Telescope& t = Connected();
    t.SlewToCoordinatesAsync(3.0, 30.0);
    telescopes_.clear();
  }
  EXPECT_EQ(ScriptedCommands().back(), "stop");
  // A slew seen to end leaves nothing to stop.
  SetScriptedComment("getstatus", "RA=1+00&DEC=+10+00&GOTO=0");
  SetSetting("Polling Interval", "1");
  {
    Telescope& t = Connected();
    t.SlewToCoordinatesAsync(3.0, 30.0);
    platform::Apartment::Current().WaitMilliseconds(150);
    EXPECT_FALSE(t.Slewing());
    const std::size_t before = ScriptedCommands().size();
    telescopes_.clear();
    EXPECT_EQ(ScriptedCommands().size(), before);
  }
}

TEST_F(DriverMotionSafety, ADisconnectDuringAPulseStillSendsItsStop) {
  Telescope& t = Connected();
  After(200, true, [&] { t.SetConnected(false); });
  const auto took = Timed([&] { t.PulseGuide(GuideDirections::guideSouth, 600); });
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(Contains(Commands(), "move?south=0"));
  EXPECT_FALSE(sim_.Mount().Held(sim::Direction::South));
  EXPECT_EQ(t.IsPulseGuiding(), "False");
}

struct RefusalCase {
  const char* name;
  sim::Fault fault;
  std::function<void(Telescope&)> call;
  std::int32_t error;
  const char* why;  // part of the description
};

// With "stop" answered by HTTP 500, hanging or gone, AbortSlew answered
// ErrorNumber 0 while the mount kept moving.
TEST_F(DriverMotionSafety, AStopThatDidNotStopReportedSuccess) {
  SetSetting("Request Timeout", "300");
  const auto abort = [](Telescope& t) { t.AbortSlew(); };
  const RefusalCase cases[] = {
      {"stop answered 500", sim::Fault::Status(500, "stop"), abort, diag::ErrControllerRefused,
       "\"stop\": the controller answered with HTTP status 500."},
      {"stop answered 404", sim::Fault::Status(404, "stop"), abort, diag::ErrControllerRefused,
       "HTTP status 404"},
      {"stop answered without the comment", sim::Fault::NoComment("stop"), abort,
       diag::ErrControllerRefused, "not the controller's"},
      {"stop hanging", sim::Fault::Hang("stop"), abort, diag::ErrNotConnected, "timed out"},
      {"stop closed unanswered", sim::Fault::Close("stop"), abort, diag::ErrNotConnected,
       "\"stop\""},
      {"pulse start answered 500", sim::Fault::Status(500, "move"),
       [](Telescope& t) { t.PulseGuide(GuideDirections::guideNorth, 50); },
       diag::ErrControllerRefused, "\"move?north=1\""},
      {"goto answered 500", sim::Fault::Status(500, "gotoradec"),
       [](Telescope& t) { t.SlewToCoordinatesAsync(4.0, 4.0); }, diag::ErrControllerRefused,
       "gotoradec?"},
      {"home answered 503", sim::Fault::Status(503, "home"), [](Telescope& t) { t.FindHome(); },
       diag::ErrControllerRefused, "home?home"},
      {"sync answered 500", sim::Fault::Status(500, "align"),
       [](Telescope& t) { t.SyncToCoordinates(4.0, 4.0); }, diag::ErrControllerRefused, "align?"},
      {"guide rate answered 500", sim::Fault::Status(500, "setspeed"),
       [](Telescope& t) { t.SetGuideRateDeclination(0.05); }, diag::ErrControllerRefused,
       "setspeed?speed=1"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.faults().Clear();
    Telescope& t = Connected();
    sim_.faults().Set({c.fault});
    const automation::ComError error = ErrorOf([&] { c.call(t); });
    EXPECT_EQ(error.hresult(), c.error);
    EXPECT_NE(error.description().find(c.why), std::string::npos) << error.description();
    EXPECT_EQ(error.description().rfind("The hand controller did not carry out \"", 0), 0u)
        << error.description();
  }
  sim_.faults().Clear();
}

// A pulse whose start reached the controller but whose answer was lost
// (late, garbled, not the controller's page) raised its error and sent no
// stop: the guide motor ran on with nothing left to stop it.
TEST_F(DriverMotionSafety, APulseWhoseStartAnswerWasLostLeftTheMotorRunning) {
  SetSetting("Request Timeout", "300");
  const struct {
    const char* name;
    sim::Fault fault;
  } cases[] = {
      {"answered late", sim::Fault::Delay(1000, "move")},
      {"answered without the comment", sim::Fault::NoComment("move")},
      {"answered with garbage", sim::Fault::Garbage("move")},
      {"answered 500, not run", sim::Fault::Status(500, "move")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.faults().Clear();
    Telescope& t = Connected();
    sim_.faults().Set({c.fault});
    const std::size_t before = Commands().size();
    EXPECT_NE(ErrorOf([&] { t.PulseGuide(GuideDirections::guideEast, 50); }).hresult(), 0);
    const std::vector<std::string> all = Commands();
    std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // A stop whose answer is spoilt too is sent again, and a start whose
    // request failed leaves the driver reconnecting by itself; neither
    // starts the motor again.
    const std::vector<std::string> reconnection{"start", "setspeed?speed=0", "version", "getstatus",
                                                "gettime"};
    std::erase_if(sent, [&](const std::string& command) {
      return std::find(reconnection.begin(), reconnection.end(), command) != reconnection.end();
    });
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 2),
              (std::vector<std::string>{"move?east=1", "move?east=0"}));
    EXPECT_TRUE(std::all_of(sent.begin() + 1, sent.end(),
                            [](const std::string& command) { return command == "move?east=0"; }));
    EXPECT_FALSE(sim_.Mount().Held(sim::Direction::East)) << "the motor runs on";
    EXPECT_EQ(t.IsPulseGuiding(), "False");
  }
  sim_.faults().Clear();
  // Not connected, nothing goes out at all.
  Telescope& t = Connected();
  t.SetConnected(false);
  const std::size_t before = Commands().size();
  EXPECT_EQ(ErrorOf([&] { t.PulseGuide(GuideDirections::guideEast, 50); }).hresult(),
            diag::ErrNotConnected);
  EXPECT_EQ(Commands().size(), before);
}

TEST_F(DriverMotionSafety, AStopTheControllerRefusedWithErrorReportedSuccess) {
  auto controller = SlewingController();
  controller["stop"] = "ERROR=MODE";
  UseScriptedController(controller);
  // Connecting would send the refused stop itself.
  SetSetting("ResetMount", "0");
  Telescope& t = Connected();
  const automation::ComError error = ErrorOf([&] { t.AbortSlew(); });
  EXPECT_EQ(error.hresult(), diag::ErrControllerRefused);
  EXPECT_EQ(error.description(),
            "The hand controller did not carry out \"stop\": the controller refused it "
            "(ERROR=MODE).");
  // The polls still read what a page says, whatever its status.
  EXPECT_TRUE(t.Slewing());
}

}  // namespace
}  // namespace torvik::testing
