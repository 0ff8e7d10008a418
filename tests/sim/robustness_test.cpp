// Clients that are not the driver: bytes that are not HTTP, oversized
// headers, other methods, silence, hang-ups mid-request, many at once. None
// of them may bring the simulator down or keep it from answering the next.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.hpp"
#include "sim_client.hpp"

namespace torvik::sim {
namespace {

using testing::ClientResult;
using testing::CommentFields;
using testing::Fields;
using testing::kHangGuard;
using testing::SimHarness;
using testing::TestClient;

bool EndedByClose(const boost::system::error_code& error) {
  return error == boost::beast::http::error::end_of_stream || error == boost::asio::error::eof ||
         error == boost::asio::error::connection_reset;
}

TEST(SimUnrulyClients, BadRequestsAreRefusedAndTheServerStaysUp) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {"TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400,
       Outcome::BadRequest},
      {"no request line", "GET\r\n\r\n", 400, Outcome::BadRequest},
      {"bad content length", "GET /getstatus HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       400, Outcome::BadRequest},
      {"oversized header",
       "GET /getstatus HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(10'000, 'a') + "\r\n\r\n",
       431, Outcome::BadRequest},
      {"oversized body", "GET /getstatus HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       413, Outcome::BadRequest},
      {"target without a slash", "GET getstatus HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       Outcome::BadRequest},
      {"unknown method", "BREW /getstatus HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       Outcome::MethodNotAllowed},
      {"POST", "POST /getstatus HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       Outcome::MethodNotAllowed},
      {"HEAD", "HEAD /getstatus HTTP/1.1\r\nHost: x\r\n\r\n", 405, Outcome::MethodNotAllowed},
  };
  for (const Case& c : cases) {
    SimHarness harness;
    {
      TestClient client(harness.port());
      const ClientResult refusal = client.SendRaw(c.bytes);
      ASSERT_TRUE(refusal.answered()) << c.name << ": " << refusal.error.message();
      EXPECT_EQ(refusal.status, c.status) << c.name;
      EXPECT_EQ(refusal.body.find("<!--"), std::string::npos) << c.name;
      EXPECT_EQ(refusal.body.empty(), c.name == "HEAD") << c.name;
      if (c.status == 405) {
        EXPECT_EQ(refusal.header("allow"), "GET") << c.name;
      }
    }
    const auto entries = harness.simulator.journal().Entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].outcome, c.outcome) << c.name;
    EXPECT_EQ(entries[0].status, c.status) << c.name;
    EXPECT_EQ(harness.Ask("getstatus")["STATE"], "INIT") << "after " << c.name;
  }
}

// Beast keeps a chunk's size line in the read buffer until the line ends and
// puts no limit on it, so one client could grow the simulator by all it sent
// until the idle time-out.
TEST(SimUnrulyClients, AnEndlessChunkLineNoLongerGrowsTheSimulatorWithoutBound) {
  SimHarness harness;
  constexpr std::size_t kMostSent = 96u * 1024 * 1024;
  const std::string piece(64 * 1024, 'a');
  std::size_t sent = 0;
  {
    TestClient client(harness.port());
    try {
      client.Write("GET /getstatus HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;");
      for (; sent < kMostSent; sent += piece.size()) client.Write(piece);
    } catch (const boost::system::system_error&) {
      // Refused and closed: what it should do.
    }
  }
  EXPECT_LT(sent, kMostSent) << "the simulator read all of it";
  EXPECT_EQ(harness.Ask("getstatus")["STATE"], "INIT");
}

TEST(SimUnrulyClients, SilentClientDoesNotHoldUpOthers) {
  SimHarness harness;
  TestClient silent(harness.port());
  TestClient half(harness.port());
  half.Write("GET /getst");
  EXPECT_EQ(harness.Ask("version")["version"], "1.3");
  // Neither has asked for anything yet.
  EXPECT_EQ(harness.simulator.journal().Count(), 1u);
}

TEST(SimUnrulyClients, IdleAndSlowClientsAreLetGo) {
  // Long enough that the slow client's bytes are in before it runs out, which
  // is all the test needs of real time: nothing here measures it.
  SimHarness harness(
      [](SimulatorOptions& options) { options.idle_timeout = std::chrono::milliseconds{300}; });
  TestClient silent(harness.port());
  EXPECT_TRUE(EndedByClose(silent.WaitForClose()));
  TestClient slow(harness.port());
  slow.Write("GET /getst");
  EXPECT_TRUE(EndedByClose(slow.WaitForClose()));

  // Only the one that began a request is in the journal. The server closes
  // before it writes the entry, hence the wait.
  ASSERT_TRUE(harness.simulator.journal().WaitForCount(1, kHangGuard));
  const auto entries = harness.simulator.journal().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, Outcome::BadRequest);
  EXPECT_EQ(entries[0].status, 0u);
  EXPECT_EQ(harness.Ask("getstatus")["GOTO"], "0");
}

TEST(SimUnrulyClients, HangingUpMidRequestIsJournaled) {
  SimHarness harness;
  { TestClient(harness.port()).Write("GET /getstatus HTTP/1.1\r\nHo"); }
  ASSERT_TRUE(harness.simulator.journal().WaitForCount(1, kHangGuard));
  const auto entry = harness.simulator.journal().Entries()[0];
  EXPECT_EQ(entry.outcome, Outcome::BadRequest);
  EXPECT_EQ(entry.status, 0u);
  EXPECT_EQ(harness.Ask("getstatus")["STATE"], "INIT");
}

TEST(SimConnections, KeepAliveServesManyRequestsOnOneConnection) {
  SimHarness harness;
  TestClient client(harness.port());
  for (const std::string command : {"start", "getstatus", "version"}) {
    const ClientResult result = client.Get(command, true);
    ASSERT_TRUE(result.answered()) << command << ": " << result.error.message();
    EXPECT_TRUE(result.keep_alive) << command;
  }
  const ClientResult last = client.Get("getplace", false);
  ASSERT_TRUE(last.answered());
  EXPECT_FALSE(last.keep_alive);
  EXPECT_TRUE(EndedByClose(client.WaitForClose()));
  EXPECT_EQ(harness.simulator.journal().Count(), 4u);
}

TEST(SimConnections, Http10GetsOneAnswerThenTheConnectionCloses) {
  SimHarness harness;
  TestClient client(harness.port());
  const ClientResult result = client.SendRaw("GET /version HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(result.answered()) << result.error.message();
  EXPECT_EQ(CommentFields(result.body)["version"], "1.3");
  EXPECT_TRUE(EndedByClose(client.WaitForClose()));
}

TEST(SimConnections, PipelinedRequestsAreAnsweredInOrder) {
  SimHarness harness;
  TestClient client(harness.port());
  client.Write(
      "GET /version HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /start HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /getstatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(CommentFields(client.ReadResponse().body)["version"], "1.3");
  EXPECT_TRUE(CommentFields(client.ReadResponse().body).contains("OK"));
  EXPECT_EQ(CommentFields(client.ReadResponse().body)["STATE"], "SCOPE");
}

TEST(SimConnections, ManyClientsAtOnceAreAllAnswered) {
  constexpr int kClients = 16;
  constexpr int kRequestsEach = 25;
  SimHarness harness;
  std::vector<int> answered(kClients, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        TestClient kept(harness.port());
        for (int n = 0; n < kRequestsEach; ++n) {
          // Half keep their connection, half connect per request like the driver.
          const ClientResult result = i % 2 == 0 ? kept.Get("getstatus", true)
                                                 : TestClient(harness.port()).Get("getstatus");
          if (result.answered() && result.status == 200) ++answered[static_cast<std::size_t>(i)];
        }
      });
    }
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(answered[static_cast<std::size_t>(i)], kRequestsEach);
  EXPECT_EQ(harness.simulator.journal().Count(),
            static_cast<std::uint64_t>(kClients * kRequestsEach));
}

TEST(SimConnections, StopClosesOpenConnectionsAndCanBeRepeated) {
  SimHarness harness;
  TestClient client(harness.port());
  ASSERT_TRUE(client.Get("version", true).answered());
  harness.simulator.Stop();
  EXPECT_TRUE(EndedByClose(client.WaitForClose()));
  harness.simulator.Stop();
  EXPECT_THROW(harness.simulator.Start(), std::logic_error);
}

// A controller that goes away is refused on its port, and one that comes
// back answers there again: with the mount as it was after Resume, and in
// "INIT" with its motion ended after Reboot, which also closes a request
// left hanging.
TEST(SimConnections, AControllerGoneAndBackOrRebootedServesOnItsPortAgain) {
  SimHarness harness;
  const std::uint16_t port = harness.port();
  EXPECT_THROW(harness.simulator.Resume(), std::logic_error) << "it is serving";
  ASSERT_EQ(harness.Comment("start"), "OK");
  ASSERT_EQ(harness.Comment("gotoradec?RA=06+00.0&DEC=+30+00.0"), "OK");

  harness.simulator.Stop();
  try {
    TestClient refused(port);
    ADD_FAILURE() << "a stopped controller took a connection";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::connection_refused) << error.what();
  }
  harness.simulator.Resume();
  EXPECT_EQ(harness.port(), port);
  Fields status = harness.Ask("getstatus");
  EXPECT_EQ(status["STATE"], "SCOPE");
  EXPECT_EQ(status["GOTO"], "1") << "the slew went on while the network was away";

  // Mid-slew, with a request hanging and a guide direction held.
  harness.simulator.faults().Set({Fault::Hang("version")});
  ASSERT_EQ(harness.Comment("move?north=1"), "OK");
  TestClient hung(port);
  hung.Write("GET /version HTTP/1.1\r\nHost: x\r\n\r\n");
  harness.clock.Advance(1000);
  const MountSnapshot before = harness.simulator.Mount();
  harness.simulator.Reboot();
  EXPECT_TRUE(EndedByClose(hung.WaitForClose()));
  EXPECT_EQ(harness.port(), port);
  const MountSnapshot after = harness.simulator.Mount();
  EXPECT_EQ(after.state, "INIT");
  EXPECT_FALSE(after.slewing);
  EXPECT_FALSE(after.Held(Direction::North));
  EXPECT_DOUBLE_EQ(after.ra_hours, before.ra_hours) << "the mount stopped where it was";
  EXPECT_DOUBLE_EQ(after.dec_degrees, before.dec_degrees);
  EXPECT_EQ(after.guide_speed, before.guide_speed);
  status = harness.Ask("getstatus");
  EXPECT_EQ(status["STATE"], "INIT");
  EXPECT_EQ(status["GOTO"], "0");
  EXPECT_EQ(harness.Comment("gotoradec?RA=06+00.0&DEC=+30+00.0"), "ERROR=MODE");
  EXPECT_FALSE(harness.simulator.faults().Get().empty()) << "faults carry on";

  // A stopped controller reboots too.
  harness.simulator.Stop();
  harness.simulator.Reboot();
  EXPECT_EQ(harness.Comment("start"), "OK");
}

}  // namespace
}  // namespace torvik::sim
