// The request cycle against the simulator: raw commands, what may not be
// sent, failed transfers, the control's time-out, the watchdog, and
// requests that run nested inside another one's wait.
#include <thread>

#include "diag/error_constants.hpp"
#include "diag/trace.hpp"
#include "driver_fixture.hpp"
#include "link/inet_form.hpp"
#include "link/request.hpp"

namespace torvik::testing {
namespace {

using DriverRequestCycle = DriverTest;

using driver::Telescope;

// The trace lines without their time field, oldest first.
std::vector<std::string> TraceEvents() {
  std::vector<std::string> events;
  const auto lines = diag::TraceList::Instance().Lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    events.push_back(it->substr(it->find('\t') + 1));
  }
  return events;
}

TEST_F(DriverRequestCycle, CommandStringPassesRawCommandsAndReturnsTheWholePage) {
  Telescope& t = Connected();
  const std::uint64_t before = sim_.journal().Count();
  EXPECT_EQ(t.CommandString(""), "");
  EXPECT_EQ(sim_.journal().Count(), before) << "an empty command is not sent";

  const std::string page = t.CommandString("version", "GET");
  EXPECT_NE(page.find("<!--version=1.3-->"), std::string::npos) << page;
  EXPECT_EQ(t.SendCommand("version", "version"), "1.3");
  t.CommandBlind("move?north=0&south=0&east=0&west=0");
  EXPECT_EQ(Commands().back(), "move?north=0&south=0&east=0&west=0");
}

TEST_F(DriverRequestCycle, VerbIsTheHttpMethodAndAnyAnswerCountsAsSuccess) {
  Telescope& t = Connected();
  const std::string page = t.CommandString("version", "PUT");
  EXPECT_EQ(sim_.journal().Entries().back().method, "PUT");
  EXPECT_FALSE(page.empty()) << "the 405 page is the reply";
  EXPECT_TRUE(t.GetConnected());
}

TEST_F(DriverRequestCycle, CommandOrVerbThatWouldChangeTheRequestIsRefusedAndNothingIsSent) {
  Telescope& t = Connected();
  const std::uint64_t before = sim_.journal().Count();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"getstatus\r\nX-Injected: 1", "GET"},
      {"get status", "GET"},
      {"stop\n", "GET"},
      {"stop\t", "GET"},
      {std::string("st\0op", 5), "GET"},
      {"stop", "GET / HTTP/1.1\r\n"},
      {"stop", ""},
      {"stop", "G T"},
  };
  for (const auto& [command, verb] : refused) {
    const auto error = ErrorOf([&] { t.CommandString(command, verb); });
    EXPECT_EQ(error.hresult(), diag::ErrInvalidValue);
    EXPECT_EQ(error.source(), "ASCOM Torvik Driver");
  }
  EXPECT_EQ(sim_.journal().Count(), before);
  EXPECT_TRUE(t.GetConnected());

  t.SetSoftErrors(1);
  EXPECT_EQ(t.CommandString("get status"), "");
  EXPECT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(sim_.journal().Count(), before);
}

TEST_F(DriverRequestCycle, HashCutTheCommandAndUrlCharactersReachedTheTransferControl) {
  SetSetting("Debug", "brisket");
  Telescope& t = Connected();
  const std::uint64_t before = sim_.journal().Count();
  const std::string refused[] = {
      "gotoradec?RA=12+30.5&DEC=+45+10#x",
      "#",
      "getstatus\xC3\xA9",
      "getstatus\xFF",
      "getstatus%",
      "getstatus%4",
      "getstatus%zz",
      "getstatus%4g",
  };
  for (const auto& command : refused) {
    SCOPED_TRACE(command);
    const auto error = ErrorOf([&] { t.CommandString(command); });
    EXPECT_EQ(error.hresult(), diag::ErrInvalidValue);
    EXPECT_EQ(error.description(),
              "Method CommandString: a command cannot contain blanks, control characters, "
              "\"#\", characters outside ASCII or a \"%\" without two hex digits.");
    // Refused before the request's trace line: the command was never on its way.
    for (const auto& line : diag::TraceList::Instance().Lines()) {
      EXPECT_EQ(line.find("\tCommandString\t\t" + command), std::string::npos) << line;
    }
  }
  EXPECT_EQ(sim_.journal().Count(), before);
  // A "%" with two hex digits is a URL's own escape, and goes out as written.
  t.CommandString("version%3F");
  EXPECT_EQ(sim_.journal().Entries().back().command, "version%3F");
}

TEST_F(DriverRequestCycle, FailedTransferDisconnectsAndTheNextRequestIsRefused) {
  Telescope& t = Connected();
  sim_.faults().Set({sim::Fault::Close("getstatus")});
  EXPECT_EQ(t.CommandString("getstatus"), "");
  EXPECT_FALSE(t.GetConnected());
  EXPECT_EQ(link::ProcessLinkState().g_InetState, 0);
  EXPECT_EQ(ErrorOf([&] { t.CommandString("version"); }).hresult(), diag::ErrNotConnected);
}

TEST_F(DriverRequestCycle, ControlTimeOutIsTracedAndEndsTheRequestInTheErrorState) {
  SetSetting("Debug", "brisket");
  Telescope& t = Connected();
  sim_.faults().Set({sim::Fault::Hang("getstatus")});
  // The hang lasts until the control's own time-out, 3 s of the clock.
  apartment_.Post([this] { clock_.Advance(3'000); });
  EXPECT_EQ(t.CommandString("getstatus"), "");
  EXPECT_FALSE(t.GetConnected());
  const auto events = TraceEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "Inet1_StateChanged\tg_InetState\t11"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "Inet1\tTimed out\t"), events.end());
}

// The transfer form is built once per process; the time-out of a later
// creation (a restarted server, a second object) must still reach it, and
// an entry removed must give the default back.
TEST_F(DriverRequestCycle, RequestTimeoutOfALaterCreationReachesTheTransferForm) {
  Create();
  auto& options = link::DefaultLink().Form().Inet1().options();
  EXPECT_EQ(options.request_timeout, std::chrono::milliseconds{3'000});

  SetSetting("Request Timeout", "500");
  Telescope& t = Create();
  ASSERT_EQ(options.request_timeout, std::chrono::milliseconds{500});
  t.SetConnected(true);
  sim_.faults().Set({sim::Fault::Hang("getstatus")});
  apartment_.Post([this] { clock_.Advance(500); });
  EXPECT_EQ(t.CommandString("getstatus"), "");
  EXPECT_FALSE(t.GetConnected());

  platform::ProfileStore store(platform::ProfileStore::ActivePath());
  store.Remove("Telescope/Torvik.Telescope/Settings", "Request Timeout");
  Create();
  EXPECT_EQ(options.request_timeout, std::chrono::milliseconds{3'000});
}

TEST_F(DriverRequestCycle, TraceOfOneRequestListsItsLinesInOrder) {
  SetSetting("Debug", "brisket");
  Telescope& t = Connected();
  diag::TraceList::Instance().Unload();
  t.CommandString("version");
  const auto events = TraceEvents();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "DriverVersion\t4.4.0\t");
  EXPECT_EQ(events[1], "CommandString\t\tversion");
  std::vector<std::string> states;
  for (std::size_t i = 2; i + 1 < events.size(); ++i) states.push_back(events[i]);
  EXPECT_EQ(states.back(), "Inet1_StateChanged\tg_InetState\t12");
  for (const auto& s : states) EXPECT_EQ(s.rfind("Inet1_StateChanged\tg_InetState\t", 0), 0u) << s;
  EXPECT_EQ(events.back().rfind("CommandString\t\t<html>", 0), 0u) << events.back();
}

TEST_F(DriverRequestCycle, RequestFindingAHungTransferWaitsForTheWatchdogAndGoesAhead) {
  SetSetting("Debug", "brisket");
  // The watchdog, not the transfer's own time-out, must end the hung
  // request here: at the default of 3 s both would fall due at once.
  SetSetting("Request Timeout", "10000");
  Telescope& t = Connected();
  sim_.faults().Set({sim::Fault::Hang("getstatus")});
  std::string inner_reply;
  bool inner_ran = false;
  // Runs inside the outer request's wait, as another client's call would.
  apartment_.Post([&] {
    inner_reply = t.CommandString("version");
    inner_ran = true;
  });
  // Three seconds pass once the hung request has reached the controller,
  // while the inner request is waiting for it.
  const std::uint64_t before = sim_.journal().Count();
  std::thread clock_mover([&] {
    sim_.journal().WaitForCount(before + 1, std::chrono::seconds{30});
    clock_.Advance(3000);
  });
  diag::TraceList::Instance().Unload();
  const std::string outer_reply = t.CommandString("getstatus");
  clock_mover.join();
  ASSERT_TRUE(inner_ran);
  EXPECT_NE(inner_reply.find("version=1.3"), std::string::npos) << inner_reply;
  // The outer request's transfer was cancelled: it has no reply of its own,
  // and must not take the inner one's.
  EXPECT_EQ(outer_reply, "");
  EXPECT_TRUE(t.GetConnected());

  const auto events = TraceEvents();
  const auto at = [&](const std::string& line) {
    return std::find(events.begin(), events.end(), line) - events.begin();
  };
  const auto waiting = at("CommandString\twaiting\t");
  const auto abort = at("CommandString\tAbort!\t");
  const auto done = at("CommandString\twaiting done\t");
  const auto sent = at("CommandString\t\tversion");
  ASSERT_LT(done, static_cast<std::ptrdiff_t>(events.size()));
  ASSERT_LT(waiting, static_cast<std::ptrdiff_t>(events.size()));
  // "waiting" is written after the first pass of the loop; the watchdog can
  // fire within that pass, so only the ends of the wait are ordered.
  EXPECT_LT(waiting, done);
  EXPECT_LT(abort, done);
  EXPECT_LT(done, sent);
}

TEST_F(DriverRequestCycle, NestedRequestNeverHandsItsReplyToTheOuterOne) {
  Telescope& t = Connected();
  // The outer transfer is slow but finishes while the inner request waits
  // for it (the watchdog's clock does not move): each gets its own reply.
  sim_.faults().Set({sim::Fault::Delay(50, "getstatus")});
  std::string inner_reply;
  apartment_.Post([&] { inner_reply = t.CommandString("version"); });
  const std::string outer_reply = t.CommandString("getstatus");
  EXPECT_NE(outer_reply.find("STATE="), std::string::npos) << outer_reply;
  EXPECT_EQ(outer_reply.find("version="), std::string::npos) << outer_reply;
  EXPECT_NE(inner_reply.find("version=1.3"), std::string::npos) << inner_reply;
  EXPECT_TRUE(t.GetConnected());
}

TEST_F(DriverRequestCycle, BodyOf5000BytesReachesTheDriverCutAt4096) {
  Telescope& t = Connected();
  sim_.faults().Set({sim::Fault::Large(5000, "version")});
  EXPECT_EQ(t.CommandString("version").size(), 4096u);
}

// Calls side by side on the apartment: one call sends a status request and,
// as soon as it has read the answer, a stop; another call's request waits
// at the front of the line meanwhile, its watchdog armed. The stop goes
// ahead of it, and must not be taken for the watchdog's firing by the
// request it went ahead of, which would cancel the stop in flight.
TEST_F(DriverRequestCycle, AStopThatWentAheadIsNotCancelledByTheRequestItWentAheadOf) {
  Telescope& t = Connected();
  sim_.faults().Set({sim::Fault::Delay(100, "getstatus"), sim::Fault::Delay(100, "stop")});
  std::string stop_reply;
  std::string version_reply;
  int done = 0;
  apartment_.PostCall([&] {
    t.CommandString("getstatus");
    stop_reply = t.CommandString("stop");
    ++done;
  });
  apartment_.PostCall([&] {
    version_reply = t.CommandString("version");
    ++done;
  });
  while (done < 2) apartment_.WaitForEvents();
  EXPECT_NE(stop_reply.find("<!--"), std::string::npos) << "the stop was cancelled: " << stop_reply;
  EXPECT_NE(version_reply.find("version="), std::string::npos) << version_reply;
  const auto commands = Commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"getstatus", "stop", "version"}));
}

// A stop goes ahead of a request waiting at the front for a hung transfer.
// The watchdog then ends the hung transfer for the stop: the request that
// lost the front must not stop the watchdog the stop armed, or the stop
// waits for the hung transfer's own time-out instead.
TEST_F(DriverRequestCycle, AStopThatWentAheadOfAWaitingRequestKeepsItsWatchdog) {
  SetSetting("Request Timeout", "10000");
  Telescope& t = Connected();
  sim_.faults().Set({sim::Fault::Hang("getstatus")});
  const std::uint64_t before = sim_.journal().Count();
  int done = 0;
  std::string stop_reply;
  apartment_.PostCall([&] {
    t.CommandString("getstatus");
    ++done;
  });
  apartment_.PostCall([&] {
    t.CommandString("version");
    ++done;
  });
  // Once the hung request is at the controller and the version waits at
  // the front, the stop comes; then the watchdog's 3 s pass, and only they.
  std::thread clock_mover([&] {
    sim_.journal().WaitForCount(before + 1, std::chrono::seconds{30});
    apartment_.PostCall([&] {
      stop_reply = t.CommandString("stop");
      ++done;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    clock_.Advance(3000);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  while (done < 3 && std::chrono::steady_clock::now() < give_up) {
    apartment_.WaitMilliseconds(0);
    apartment_.ProcessPendingEvents();
    apartment_.DispatchCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  clock_mover.join();
  EXPECT_EQ(done, 3) << "a call still waits: the stop's watchdog was stopped";
  EXPECT_NE(stop_reply.find("<!--"), std::string::npos) << stop_reply;
  const auto commands = Commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"getstatus", "stop", "version"}));
}

}  // namespace
}  // namespace torvik::testing
