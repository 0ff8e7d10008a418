/*
 * Runs the transfer control against small HTTP servers on the loopback address and checks what a
 * caller sees: the sequence of states, the body, the error codes and what reached the wire. The
 * fixture's handler records each state and takes the first chunk of the body on completion. State
 * events are delivered while the apartment is pumped, so a test starts a request and then pumps
 * until the control is idle. Time-outs follow a manual clock that moves when a test advances it,
 * while the sockets run in real time. The later tests open a connection ahead of the request that
 * uses it.
 */
#include "platform/transfer_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "automation/com_error.hpp"
#include "support/http_test_server.hpp"

namespace torvik::platform {
namespace {

using testing_support = torvik::testing::HttpTestServer;
using Reply = testing_support::Reply;
using Action = testing_support::Action;

class TransferControlTest : public ::testing::Test {
 protected:
  // The handler is in place before a test can start a request, so no early state is missed. It
  // stores the state and the body first and calls the test's hook last, so the hook sees both up
  // to date. data_ is written on completion alone: a failed request leaves it as it was.
  TransferControlTest() {
    inet_.OnStateChanged([this](std::int16_t state) {
      states_.push_back(state);
      if (state == kIcResponseCompleted) data_ = inet_.GetChunk(4096, 0);
      if (on_state_) on_state_(state);
    });
  }

  // Pumps on the test's own thread until the control is idle, and returns at once if it already
  // is. Against a server that hangs, the clock must be advanced or the request cancelled, or this
  // loop does not end.
  void RunToEnd() {
    while (inet_.StillExecuting()) apartment_.WaitForEvents();
  }

  // A port that refuses connections: bound once, then closed.
  static std::uint16_t ClosedPort() {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The number is read while the acceptor is open;
    // its destructor then closes the socket on return.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }

  // Members are built in the order declared: apartment_ takes clock_ and inet_ takes apartment_,
  // so these three must stay in this order. Destruction runs the other way, with inet_ going
  // before the two it was built from.
  ManualClock clock_;
  Apartment apartment_{clock_};
  TransferControl inet_{apartment_};
  std::vector<std::int16_t> states_;
  std::string data_;
  // Empty unless a test sets it, hence the check in the handler. Set it before Execute to see
  // every state of a request.
  std::function<void(std::int16_t)> on_state_;
};

TEST_F(TransferControlTest, CompletedRequestReportsStatesInOrderAndHandsOutTheBody) {
  testing_support server(
      [](const auto&) { return Reply{.body = "<html><!--RA=5+34.5--></html>"}; });
  inet_.Execute(server.base_url() + "/getstatus", "GET");
  // Execute returns before the request is done; the outcome arrives through the pumped events.
  EXPECT_TRUE(inet_.StillExecuting());
  RunToEnd();
  EXPECT_EQ(states_, (std::vector<std::int16_t>{kIcConnecting, kIcConnected, kIcRequesting,
                                                kIcRequestSent, kIcReceivingResponse,
                                                kIcResponseReceived, kIcResponseCompleted}));
  EXPECT_EQ(data_, "<html><!--RA=5+34.5--></html>");
  // This is the control's own error code, with 0 for none, and not the HTTP status.
  EXPECT_EQ(inet_.ResponseCode(), 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/getstatus");
}

// The plus signs, colons and ampersands belong to the controller's own syntax. Percent-encoding a
// "+" as "%2B" would change the target, so the comparison is made on the raw text the server
// received.
TEST_F(TransferControlTest, CommandCharactersTheControllerExpectsGoOutUnchanged) {
  testing_support server;
  const std::vector<std::string> commands = {
      "gotoradec?RA=05+34.5&DEC=-33+52.0", "settime?time2006+07+14+21+05+09",
      "move?north=0&south=0&east=0&west=0",
      "setplace?longitude=E135+30&latitude=N35+05&timezone=9"};
  for (const auto& command : commands) {
    inet_.Execute(server.base_url() + "/" + command);
    // Each request must finish before the next, because Execute refuses to start while one is
    // running.
    RunToEnd();
  }
  // Stops the test on a wrong count, so the indexing below stays within the recorded requests.
  ASSERT_EQ(server.requests().size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(server.requests()[i].target, "/" + commands[i]);
  }
}

TEST_F(TransferControlTest, VerbIsPassedAsTheHttpMethod) {
  testing_support server;
  inet_.Execute(server.base_url() + "/version", "PUT");
  RunToEnd();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "PUT");
}

TEST_F(TransferControlTest, UrlWithoutPortGoesToTheDefaultPortSetting) {
  testing_support server;
  // The server listens on a port of its own and the URL names none, so the request can arrive only
  // if this setting is used.
  inet_.options().default_port = server.port();
  inet_.Execute("http://127.0.0.1/start");
  RunToEnd();
  EXPECT_EQ(states_.back(), kIcResponseCompleted);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TransferControlTest, ErrorStatusStillCompletesWithItsPage) {
  // An HTTP error is still a complete answer: the control ends in the completed state and the page
  // can be read. The error state is for transfers that broke down, as in the next two tests.
  testing_support server([](const auto&) { return Reply{.status = 500, .body = "oops"}; });
  inet_.Execute(server.base_url() + "/getstatus");
  RunToEnd();
  EXPECT_EQ(states_.back(), kIcResponseCompleted);
  EXPECT_EQ(data_, "oops");
}

TEST_F(TransferControlTest, ConnectionRefusedEndsInTheErrorState) {
  inet_.Execute("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/start");
  RunToEnd();
  EXPECT_EQ(states_.back(), kIcError);
  EXPECT_EQ(inet_.ResponseCode(), kInetCannotConnect);
  // The handler reads a chunk only on completion, so a refused connection leaves the text empty.
  EXPECT_EQ(data_, "");
}

TEST_F(TransferControlTest, ServerClosingWithoutAnswerEndsInTheErrorState) {
  // Here the connection succeeds and the answer is missing, which gives a different code from a
  // refused connection.
  testing_support server([](const auto&) { return Reply{.action = Action::Close}; });
  inet_.Execute(server.base_url() + "/start");
  RunToEnd();
  EXPECT_EQ(states_.back(), kIcError);
  EXPECT_EQ(inet_.ResponseCode(), kInetTransferFailed);
}

TEST_F(TransferControlTest, RequestTimeOutShowsAs35761) {
  testing_support server([](const auto&) { return Reply{.action = Action::Hang}; });
  inet_.options().request_timeout = std::chrono::milliseconds{10'000};
  on_state_ = [this](std::int16_t state) {
    // Posting the advance lets the state handler return before time moves, so a time-out cannot
    // fire from inside it. The clock then stands at 9,999 ms, one short of the limit, and the
    // single millisecond added later reaches 10,000.
    if (state == kIcRequestSent) apartment_.Post([this] { clock_.Advance(9'999); });
  };
  inet_.Execute(server.base_url() + "/getstatus");
  while (states_.empty() || states_.back() != kIcRequestSent) apartment_.WaitForEvents();
  // Makes sure the posted advance has run before the request is checked as still alive.
  apartment_.ProcessPendingEvents();
  EXPECT_TRUE(inet_.StillExecuting()) << "timed out early";
  clock_.Advance(1);
  RunToEnd();
  EXPECT_EQ(states_.back(), kIcError);
  EXPECT_EQ(inet_.ResponseCode(), kInetTimedOut);
  EXPECT_EQ(inet_.ResponseInfo(), "Request timed out");
}

TEST_F(TransferControlTest, CancelStopsAtOnceAndSilencesTheRequest) {
  testing_support server([](const auto&) { return Reply{.action = Action::Hang}; });
  inet_.Cancel();  // harmless when idle
  inet_.Execute(server.base_url() + "/getstatus");
  while (states_.empty() || states_.back() != kIcRequestSent) apartment_.WaitForEvents();
  // The count before the cancel is compared after the clock has passed the limit; an equal count
  // means that no state, not even an error, was reported for the cancelled request.
  const std::size_t seen = states_.size();
  inet_.Cancel();
  EXPECT_FALSE(inet_.StillExecuting());
  clock_.Advance(60'000);  // the time-out of the cancelled request must not fire
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(states_.size(), seen);

  // The same control and server are used again, to show that a cancel leaves nothing behind that
  // blocks or mixes with the next request.
  server.SetScript([](const auto&) { return Reply{.body = "<!--next-->"}; });
  inet_.Execute(server.base_url() + "/version");
  RunToEnd();
  EXPECT_EQ(data_, "<!--next-->");
}

TEST_F(TransferControlTest, GetChunkCutsA5000ByteBodyAt4096) {
  // The handler's read on completion takes 4,096 bytes, the next read gets the remaining 904, and
  // a third returns an empty string, which is how a caller knows the body is used up.
  const std::string body(5000, 'x');
  testing_support server([&](const auto&) { return Reply{.body = body}; });
  inet_.Execute(server.base_url() + "/getstatus");
  RunToEnd();
  EXPECT_EQ(data_.size(), 4096u);
  EXPECT_EQ(inet_.GetChunk(4096, 0).size(), 5000u - 4096u);
  EXPECT_EQ(inet_.GetChunk(4096, 0), "");
}

TEST_F(TransferControlTest, MegabyteBodyIsReadOnlyAsFarAsItIsKept) {
  std::string body = "<!--RA=1+00.0-->";
  // Pads the 16-character comment with spaces to 1,048,576 bytes. Completion and the leading
  // comment are checked, not how much of the padding can be read back.
  body.resize(1 << 20, ' ');
  testing_support server([&](const auto&) { return Reply{.body = body}; });
  inet_.Execute(server.base_url() + "/getstatus");
  RunToEnd();
  EXPECT_EQ(states_.back(), kIcResponseCompleted);
  EXPECT_EQ(data_.substr(0, 16), "<!--RA=1+00.0-->");
}

TEST_F(TransferControlTest, RefusesWhatWouldChangeTheRequestAndSendsNothing) {
  testing_support server;
  const std::string base = server.base_url();
  // Line breaks and spaces in a URL or verb would alter the request line or add headers. The other
  // rows have a foreign scheme, an empty host, no URL form at all or an empty verb.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {base + "/stop\r\nX-Injected: 1", "GET"},
      {base + "/stop HTTP/1.1", "GET"},
      {base + "/stop\n", "GET"},
      {"ftp://127.0.0.1/stop", "GET"},
      {"http:///stop", "GET"},
      {"not a url", "GET"},
      {base + "/stop", "GET /x HTTP/1.1\r\n"},
      {base + "/stop", ""},
      {base + "/stop", "G ET"},
  };
  for (const auto& [url, verb] : refused) {
    EXPECT_THROW(inet_.Execute(url, verb), automation::ComError) << url << " " << verb;
    // The refusal is thrown by Execute itself and leaves the control idle, so the next row can
    // start without a cancel.
    EXPECT_FALSE(inet_.StillExecuting());
  }
  apartment_.ProcessPendingEvents();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransferControlTest, ExecuteWhileExecutingIsRefused) {
  testing_support server([](const auto&) { return Reply{.action = Action::Hang}; });
  // The hanging reply keeps this request open, so the second Execute is sure to meet a busy
  // control.
  inet_.Execute(server.base_url() + "/getstatus");
  try {
    inet_.Execute(server.base_url() + "/version");
    FAIL() << "no error";
  } catch (const automation::ComError& e) {
    EXPECT_EQ(e.hresult(), kInetStillExecuting);
  }
  // Ends the hung request before the local server goes out of scope.
  inet_.Cancel();
}

// A connection opened ahead, for a request that must reach the controller
// at a given moment: only the sending remains when it is made.
using TransferControlPreconnect = TransferControlTest;

// Pumps the apartment until `done`, for at most a generous bound.
template <class Done>
bool PumpUntil(Apartment& apartment, Done done) {
  // Uses real time, since the fixture's clock stands still while sockets make progress. A
  // condition that never comes true gives false after ten seconds, so the test fails instead of
  // hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    apartment.ProcessPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  return true;
}

// The same seven states as for a plain request: a connection opened ahead does not shorten what
// the caller is told.
const std::vector<std::int16_t> kCompletedStates = {
    kIcConnecting,        kIcConnected,        kIcRequesting,       kIcRequestSent,
    kIcReceivingResponse, kIcResponseReceived, kIcResponseCompleted};

TEST_F(TransferControlPreconnect, TheNextRequestGoesOnTheConnectionOpenedAhead) {
  for (const bool connected_first : {true, false}) {
    SCOPED_TRACE(connected_first ? "connected before the request" : "request while connecting");
    // The control and its records outlive each round, so the states of the round before must go.
    states_.clear();
    testing_support server([](const auto&) { return Reply{.body = "<!--OK-->"}; });
    inet_.Preconnect(server.base_url());
    EXPECT_FALSE(inet_.StillExecuting()) << "an opened connection is no request";
    // The second round skips the wait, so that the request can be made while the connection is
    // still being set up. It must join that connection, not open a second one.
    if (connected_first) {
      ASSERT_TRUE(PumpUntil(apartment_, [&] { return server.connections() == 1; }));
    }
    inet_.Execute(server.base_url() + "/move?east=0");
    RunToEnd();
    EXPECT_EQ(data_, "<!--OK-->");
    EXPECT_EQ(states_, kCompletedStates);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].connection, 1u);
    EXPECT_EQ(server.connections(), 1u);
    // Used once: the next request opens one of its own.
    inet_.Execute(server.base_url() + "/getstatus");
    RunToEnd();
    EXPECT_EQ(server.connections(), 2u);
  }
}

TEST_F(TransferControlPreconnect, OneTheControllerClosedIsReplacedByANewConnection) {
  struct Case {
    const char* name;
    bool closed_while_idle;  // else: closed on reading the request, unanswered
  };
  for (const Case& c : {Case{"closed while idle", true}, Case{"closed unanswered", false}}) {
    SCOPED_TRACE(c.name);
    testing_support server([](const testing_support::Request& r) {
      // Only the first connection is closed without an answer, so a body can come only from a
      // second one.
      return r.connection == 1 ? Reply{.action = Action::Close} : Reply{.body = "<!--OK-->"};
    });
    inet_.Preconnect(server.base_url());
    ASSERT_TRUE(PumpUntil(apartment_, [&] { return server.connections() == 1; }));
    if (c.closed_while_idle) server.CloseIdleConnections();
    inet_.Execute(server.base_url() + "/move?east=0");
    RunToEnd();
    EXPECT_EQ(data_, "<!--OK-->");
    EXPECT_EQ(inet_.ResponseCode(), 0);
    EXPECT_EQ(server.connections(), 2u);
    ASSERT_FALSE(server.requests().empty());
    // Looks at the last request and not at the count, because the first connection may have read
    // the command before closing, which leaves two records instead of one.
    EXPECT_EQ(server.requests().back().connection, 2u);
  }
}

TEST_F(TransferControlPreconnect, OneNobodyUsesIsLetGoAfterTheRequestTimeOut) {
  testing_support server;
  inet_.options().request_timeout = std::chrono::milliseconds{10'000};
  inet_.Preconnect(server.base_url());
  ASSERT_TRUE(PumpUntil(apartment_, [&] { return server.connections() == 1; }));
  clock_.Advance(9'999);
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(server.closed_unused(), 0u);
  clock_.Advance(1);
  // The server learns of the close through its socket, some real time after the clock was
  // advanced, so this has to be polled.
  EXPECT_TRUE(PumpUntil(apartment_, [&] { return server.closed_unused() == 1; }));
}

TEST_F(TransferControlPreconnect, OneToAnotherAddressIsDroppedByTheRequest) {
  // Both servers are on the same host and differ in port, which is enough to make the open
  // connection unusable for the request.
  testing_support elsewhere;
  testing_support server([](const auto&) { return Reply{.body = "<!--OK-->"}; });
  inet_.Preconnect(elsewhere.base_url());
  ASSERT_TRUE(PumpUntil(apartment_, [&] { return elsewhere.connections() == 1; }));
  inet_.Execute(server.base_url() + "/getstatus");
  RunToEnd();
  EXPECT_EQ(data_, "<!--OK-->");
  EXPECT_TRUE(PumpUntil(apartment_, [&] { return elsewhere.closed_unused() == 1; }));
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace torvik::platform
