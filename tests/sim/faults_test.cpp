// Fault injection: each fault reaches the client as real bytes on a real
// socket, and the simulator answers the next request as if nothing happened.
#include "sim/faults.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/simulator.hpp"
#include "sim_client.hpp"

namespace torvik::sim {
namespace {

using testing::ClientResult;
using testing::CommentFields;
using testing::kHangGuard;
using testing::SimHarness;
using testing::TestClient;

// What a freshly started simulator reports. Getting exactly this after a fault is cleared shows
// that neither the fault nor the request changed the mount.
constexpr std::string_view kStatusComment = "RA=00+00.0&DEC=+00+00.0&GOTO=0&STATE=INIT";

// Runs the request on its own thread, leaving the test free to move the clock or stop the
// simulator while the answer is outstanding. The command is captured by value because the thread
// can outlast this call.
std::future<ClientResult> GetInBackground(std::uint16_t port, std::string command) {
  return std::async(std::launch::async, [port, command] { return TestClient(port).Get(command); });
}

TEST(SimFaults, ParsesAndPrintsFaultTexts) {
  // Each text is checked in both directions, so it must be exactly the form that printing gives. A
  // part after "@" limits the fault to one command; without it the fault applies to them all.
  const std::vector<std::pair<std::string, Fault>> good{
      {"delay:250", Fault::Delay(250)},
      {"delay:0@getstatus", Fault::Delay(0, "getstatus")},
      {"hang@gotoradec", Fault::Hang("gotoradec")},
      {"hang:5", Fault::HangEvery(5)},
      {"close", Fault::Close()},
      {"drop:3@getstatus", Fault::Drop(3, "getstatus")},
      {"status:500", Fault::Status(500)},
      {"status:503@version", Fault::Status(503, "version")},
      {"no-comment", Fault::NoComment()},
      {"garbage@gettime", Fault::Garbage("gettime")},
      {"large:5000", Fault::Large(5000)},
      {"large:1048576@getstatus", Fault::Large(1'048'576, "getstatus")},
      {"malformed:RA@getstatus", Fault::Malformed("RA", "getstatus")},
      {"malformed:latitude", Fault::Malformed("latitude")},
      {"malformed:time@gettime", Fault::Malformed("time", "gettime")},
  };
  for (const auto& [text, fault] : good) {
    EXPECT_EQ(ParseFault(text), fault) << text;
    EXPECT_EQ(FormatFault(fault), text);
  }
  // Counts and sizes start at 1, though a delay of 0 is allowed. Of the statuses, 200 and 600 are
  // refused, field names are case-sensitive, and "@" must be followed by a bare command. The long
  // number does not fit in 64 bits and must be reported as a bad argument, like the rest.
  for (const std::string bad :
       {"", "slow", "delay", "delay:", "delay:-1", "delay:abc", "delay:10ms", "hang:0",
        "status:200", "status:600", "drop:0", "large:0", "malformed", "malformed:ra",
        "malformed:STATE", "delay:5@", "close@getstatus?x", "delay:99999999999999999999"}) {
    EXPECT_THROW(ParseFault(bad), std::invalid_argument) << bad;
  }
}

TEST(SimFaults, EachFaultShapesTheAnswerAndTheSimulatorStaysUp) {
  struct Case {
    Fault fault;
    std::string command;
    Outcome outcome;
    std::function<void(const ClientResult&)> check;
  };
  // These helpers build a check for one row of the table. A failed ASSERT inside leaves only the
  // check itself, so the journal is still examined afterwards.
  const auto no_comment = [](unsigned status) {
    return [status](const ClientResult& result) {
      ASSERT_TRUE(result.answered()) << result.error.message();
      EXPECT_EQ(result.status, status);
      EXPECT_EQ(result.body.find("<!--"), std::string::npos);
    };
  };
  const auto not_answered = [](const ClientResult& result) { EXPECT_FALSE(result.answered()); };
  const auto large = [](std::size_t bytes) {
    return [bytes](const ClientResult& result) {
      ASSERT_TRUE(result.answered()) << result.error.message();
      EXPECT_EQ(result.body.size(), bytes);
      // A reader of 4096 bytes sees every field, and no "&" after the comment
      // stretches the last value.
      auto fields = CommentFields(result.body.substr(0, 4096));
      EXPECT_EQ(fields["RA"], "00+00.0");
      EXPECT_EQ(fields["STATE"], "INIT");
      EXPECT_EQ(result.body.find('&', result.body.find("-->")), std::string::npos);
      EXPECT_TRUE(result.body.ends_with("</body></html>"));
    };
  };
  // Checks a second field next to the damaged one, to show that the fault spoils a single value
  // and leaves its neighbour readable.
  const auto field_reads = [](std::string key, std::string value, std::string other_key,
                              std::string other_value) {
    return [=](const ClientResult& result) {
      ASSERT_TRUE(result.answered()) << result.error.message();
      EXPECT_EQ(result.status, 200u);
      auto fields = CommentFields(result.body);
      EXPECT_EQ(fields[key], value);
      EXPECT_EQ(fields[other_key], other_value);
    };
  };
  // A malformed value loses the plus between its parts: "00+00.0" becomes "0000.0", while a
  // declination keeps its leading sign, as in "+0000.0". The time is replaced by letters instead.
  // Large and malformed answers still count as answered in the journal, while the other faults
  // have outcomes of their own.
  const std::vector<Case> cases{
      {Fault::Status(500), "getstatus", Outcome::ErrorStatus, no_comment(500)},
      {Fault::Status(503, "getstatus"), "getstatus", Outcome::ErrorStatus, no_comment(503)},
      {Fault::NoComment(), "getstatus", Outcome::NoComment, no_comment(200)},
      {Fault::Garbage(), "getstatus", Outcome::Garbage, not_answered},
      {Fault::Close(), "getstatus", Outcome::Closed, not_answered},
      {Fault::Large(5000), "getstatus", Outcome::Answered, large(5000)},
      {Fault::Large(1'048'576, "getstatus"), "getstatus", Outcome::Answered, large(1'048'576)},
      {Fault::Malformed("RA", "getstatus"), "getstatus", Outcome::Answered,
       field_reads("RA", "0000.0", "DEC", "+00+00.0")},
      {Fault::Malformed("DEC"), "getstatus", Outcome::Answered,
       field_reads("DEC", "+0000.0", "RA", "00+00.0")},
      {Fault::Malformed("latitude", "getplace"), "getplace", Outcome::Answered,
       field_reads("latitude", "N3540", "longitude", "E135+30")},
      {Fault::Malformed("longitude"), "getplace", Outcome::Answered,
       field_reads("longitude", "E13530", "latitude", "N35+40")},
      {Fault::Malformed("time", "gettime"), "gettime", Outcome::Answered,
       field_reads("time", "YYYY+MM+DD+hh+mm+ss", "", "")},
      // A fault for another command leaves this one alone.
      {Fault::Close("start"), "getstatus", Outcome::Answered,
       field_reads("RA", "00+00.0", "STATE", "INIT")},
  };
  for (const Case& c : cases) {
    // A new simulator for each row, so the journal holds just the one request and the mount is in
    // its first state.
    SimHarness harness;
    harness.simulator.faults().Set({c.fault});
    const std::string text = FormatFault(c.fault);
    {
      SCOPED_TRACE(text);
      c.check(harness.Get(c.command));
    }
    const auto entries = harness.simulator.journal().Entries();
    ASSERT_EQ(entries.size(), 1u) << text;
    EXPECT_EQ(entries[0].outcome, c.outcome) << text;
    // The journal names the fault only if it applied. A close meant for "start" leaves the entry
    // for "getstatus" with an empty text.
    EXPECT_EQ(entries[0].faults,
              c.fault.command.empty() || c.fault.command == c.command ? text : "")
        << text;

    harness.simulator.faults().Clear();
    // Asks the same simulator again, so a fault that had brought it down would show here.
    EXPECT_EQ(harness.Comment("getstatus"), kStatusComment) << "after " << text;
  }
}

// "start" moves the mount from INIT to SCOPE, which makes it a probe for whether the command was
// carried out. Closing, dropping and error statuses act in its place; the other faults spoil or
// delay only the answer, after the command has taken effect.
TEST(SimFaults, UnansweredRequestsDoNotRunTheirCommand) {
  struct Case {
    Fault fault;
    bool runs;
  };
  const std::vector<Case> cases{
      {Fault::Close(), false},        {Fault::Drop(1), false},  {Fault::Status(500), false},
      {Fault::NoComment(), true},     {Fault::Garbage(), true}, {Fault::Large(5000), true},
      {Fault::Malformed("RA"), true}, {Fault::Delay(0), true},
  };
  for (const Case& c : cases) {
    SimHarness harness([&](SimulatorOptions& options) { options.faults = {c.fault}; });
    harness.Get("start");
    // Reads the mount directly, because a request over HTTP would meet the same fault.
    EXPECT_EQ(harness.simulator.Mount().state, c.runs ? "SCOPE" : "INIT") << FormatFault(c.fault);
  }
}

// With a count of 3, the third and sixth matching requests are closed and the seventh is answered
// again.
TEST(SimFaults, DropClosesEveryNthMatchingRequest) {
  SimHarness harness(
      [](SimulatorOptions& options) { options.faults = {Fault::Drop(3, "getstatus")}; });
  std::vector<bool> answered;
  for (int i = 0; i < 7; ++i) {
    answered.push_back(harness.Get("getstatus").answered());
    // Other commands do not count towards the drop.
    EXPECT_TRUE(harness.Get("version").answered());
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false, true}));
  const auto entries = harness.simulator.journal().Entries();
  // Seven rounds of two requests give 14 entries, with the getstatus of round i at index 2 * i.
  // The first one dropped is in round 2, so it is entry 4.
  ASSERT_EQ(entries.size(), 14u);
  EXPECT_EQ(entries[4].outcome, Outcome::Closed);
  EXPECT_EQ(entries[4].faults, "drop:3@getstatus");
}

// A soak wants a controller that hangs now and then, not on every request.
TEST(SimFaults, HangEveryNthHangsOnlyThoseMatchingRequests) {
  // Asks the table itself, without a server, so that no client has to wait on a hung connection.
  // Plan counts matching requests as it goes, so it must be called once for each request.
  FaultTable table({Fault::HangEvery(3, "getstatus")});
  std::vector<bool> hung;
  for (int i = 0; i < 7; ++i) {
    hung.push_back(table.Plan("getstatus").ending == FaultPlan::Ending::Hang);
    // These calls come between the counted ones and must not bring the next hang forward.
    EXPECT_EQ(table.Plan("version").ending, FaultPlan::Ending::Answer);
  }
  EXPECT_EQ(hung, (std::vector<bool>{false, false, true, false, false, true, false}));
  // Without a count the hang applies to every request, including the first.
  FaultTable every({Fault::Hang()});
  EXPECT_EQ(every.Plan("version").ending, FaultPlan::Ending::Hang);
  EXPECT_EQ(every.Plan("version").ending, FaultPlan::Ending::Hang);
}

TEST(SimFaults, DelayHoldsTheAnswerUntilTheClockHasAdvanced) {
  struct Case {
    std::vector<Fault> faults;
    std::int64_t delay_ms;
  };
  // The delays of all matching faults are added: 100 for any command and 50 for getstatus hold the
  // answer for 150 ms. Other faults can be combined with a delay without changing it.
  const std::vector<Case> cases{
      {{Fault::Delay(250)}, 250},
      {{Fault::Delay(100), Fault::Delay(50, "getstatus")}, 150},  // delays add up
      {{Fault::Delay(40, "getstatus"), Fault::Large(5000)}, 40},
  };
  for (const Case& c : cases) {
    SimHarness harness([&](SimulatorOptions& options) { options.faults = c.faults; });
    auto reply = GetInBackground(harness.port(), "getstatus");
    // The request must have arrived before the clock moves; otherwise its delay would start from a
    // later time and the steps below would not add up.
    ASSERT_TRUE(harness.simulator.journal().WaitForCount(1, kHangGuard));
    EXPECT_EQ(harness.simulator.DelayedRequests(), 1u);

    // Held back, the server still answers others.
    harness.simulator.faults().Set({});
    EXPECT_EQ(harness.Comment("version"), "version=1.3");

    // Stops one millisecond short, at 249 of 250 in the first case, where the request must still
    // be held; the next step reaches the limit exactly.
    harness.clock.Advance(c.delay_ms - 1);
    EXPECT_EQ(harness.simulator.DelayedRequests(), 1u) << c.delay_ms;
    harness.clock.Advance(1);
    EXPECT_EQ(harness.simulator.DelayedRequests(), 0u) << c.delay_ms;
    const ClientResult result = reply.get();
    ASSERT_TRUE(result.answered()) << result.error.message();
    EXPECT_EQ(CommentFields(result.body)["STATE"], "INIT");
    // The journal times the request's arrival, and ran it then.
    EXPECT_EQ(harness.simulator.journal().Entries()[0].time_ms, 0);
  }
}

// Built without the harness and its manual clock, so the 20 ms pass in real time and nothing has
// to advance them.
TEST(SimFaults, DelayRunsOnTheSystemClockToo) {
  SimulatorOptions options;
  options.faults = {Fault::Delay(20, "getstatus")};
  Simulator simulator(options);
  simulator.Start();
  const ClientResult result = TestClient(simulator.port()).Get("getstatus");
  ASSERT_TRUE(result.answered()) << result.error.message();
  EXPECT_EQ(CommentFields(result.body)["STATE"], "INIT");
  EXPECT_EQ(simulator.DelayedRequests(), 0u);
  EXPECT_EQ(simulator.journal().Entries()[0].faults, "delay:20@getstatus");
}

TEST(SimFaults, HangHoldsTheConnectionUntilStop) {
  SimHarness harness(
      [](SimulatorOptions& options) { options.faults = {Fault::Hang("gotoradec")}; });
  ASSERT_EQ(harness.Comment("start"), "OK");
  auto hung = GetInBackground(harness.port(), "gotoradec?RA=05+34.5&DEC=+45+10.0");
  // "start" is the first entry, so waiting for two ensures that the hanging request has been read
  // and recorded at index 1.
  ASSERT_TRUE(harness.simulator.journal().WaitForCount(2, kHangGuard));
  EXPECT_EQ(harness.simulator.journal().Entries()[1].outcome, Outcome::Hung);

  // An hour of simulated time shows that a hang is no long delay: the clock never releases it.
  harness.clock.Advance(3'600'000);
  EXPECT_EQ(harness.Ask("getstatus")["GOTO"], "0");  // never ran

  // Stop has to come before the get below, which waits for the client thread and would otherwise
  // block on the held connection.
  harness.simulator.Stop();
  const ClientResult result = hung.get();
  EXPECT_FALSE(result.answered());
}

TEST(SimFaults, FaultsChangeAtRunTime) {
  SimHarness harness(
      [](SimulatorOptions& options) { options.faults = {Fault::Status(503, "version")}; });
  EXPECT_EQ(harness.Get("version").status, 503u);
  EXPECT_EQ(harness.Get("getplace").status, 200u);

  // Add keeps the faults already there, giving two, whereas Set further down replaces the whole
  // list. The close set there names no command, so it also hits getplace.
  harness.simulator.faults().Add(Fault::NoComment("getplace"));
  EXPECT_EQ(harness.simulator.faults().Get().size(), 2u);
  EXPECT_EQ(harness.Comment("getplace"), "");

  harness.simulator.faults().Set({Fault::Close()});
  EXPECT_FALSE(harness.Get("getplace").answered());

  harness.simulator.faults().Clear();
  EXPECT_EQ(harness.Comment("version"), "version=1.3");
}

}  // namespace
}  // namespace torvik::sim
