// Several programs on one mount: the first client's Connected=true
// connects the driver, later ones join without a word to the controller,
// and one client's Connected=false lets only that client go. A connect that
// finds no controller says so to the client that asked.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "alpaca/errors.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;

// The helpers share the fixture's one simulator and its journal. A test takes the journal's count,
// lets a client act, then compares what SentSince returns, which shows whether that act reached
// the controller. Describe() gives the other half, the ids of the clients that hold the
// connection.
class AlpacaConnectionSharing : public testing::ServerTest {
 protected:
  // `ids` is appended to the form as it stands, so it has to begin with "&"; an empty one sends no
  // ClientID at all.
  Envelope SetConnected(AlpacaClient& client, bool value, const std::string& ids) {
    return ReadEnvelope(
        client.Put(Api("connected"), std::string("Connected=") + (value ? "true" : "false") + ids));
  }
  // The request carries no ClientID, so it asks whether the mount is connected and not whether
  // this client holds it: it reads true while client 2 is the one holder. An answer without a
  // boolean value counts as not connected.
  bool ReadsConnected(AlpacaClient& client) {
    const Envelope answer = ReadEnvelope(client.Get(Api("connected")));
    return answer.value && answer.value->is_bool() && answer.value->get_bool();
  }
  // Takes an earlier journal().Count() as the sequence of the last entry then present: with 5, the
  // entries from 6 on are returned, in the journal's order.
  std::vector<std::string> SentSince(std::uint64_t sequence) {
    std::vector<std::string> sent;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.sequence > sequence) sent.push_back(entry.command);
    }
    return sent;
  }
};

TEST_F(AlpacaConnectionSharing, ASecondConnectSendsNothingAndBothHoldTheConnection) {
  AlpacaClient a = Client();
  AlpacaClient b = Client();
  ASSERT_EQ(SetConnected(a, true, "&ClientID=1").error_number, 0);
  // Counted after the first connect has been answered, so that its own commands stay out of the
  // comparison.
  const std::uint64_t before = sim_.journal().Count();
  const Envelope joined = SetConnected(b, true, "&ClientID=2");
  EXPECT_EQ(joined.error_number, 0) << joined.error_message;
  EXPECT_EQ(SentSince(before), std::vector<std::string>{});
  EXPECT_TRUE(ReadsConnected(b));
  EXPECT_EQ(Describe().connection_holders, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(AlpacaConnectionSharing, ASlewSurvivesAnotherClientsConnect) {
  AlpacaClient imaging = Client();
  AlpacaClient guider = Client();
  ASSERT_EQ(SetConnected(imaging, true, "&ClientID=1").error_number, 0);
  // At 4 degrees a second this slew takes many seconds.
  const Envelope slew = ReadEnvelope(
      imaging.Put(Api("slewtocoordinatesasync"), "RightAscension=12&Declination=-60&ClientID=1"));
  ASSERT_EQ(slew.error_number, 0) << slew.error_message;
  // Taken once the slew has been answered, so its start is not among the commands looked at. Only
  // "stop" is ruled out below; other commands may go out while the mount moves.
  const std::uint64_t before = sim_.journal().Count();
  ASSERT_EQ(SetConnected(guider, true, "&ClientID=2").error_number, 0);
  for (const std::string& command : SentSince(before)) EXPECT_NE(command, "stop");
  const Envelope slewing = ReadEnvelope(imaging.Get(Api("slewing?ClientID=1")));
  // An assertion and not an expectation, as the next line dereferences the value.
  ASSERT_TRUE(slewing.value && slewing.value->is_bool());
  EXPECT_TRUE(slewing.value->get_bool());
}

TEST_F(AlpacaConnectionSharing, OneClientsDisconnectLeavesTheOthersConnected) {
  AlpacaClient a = Client();
  AlpacaClient b = Client();
  AlpacaClient anonymous = Client();
  ASSERT_EQ(SetConnected(a, true, "&ClientID=1").error_number, 0);
  ASSERT_EQ(SetConnected(b, true, "&ClientID=2").error_number, 0);
  // Calls without a ClientID are one client of their own.
  ASSERT_EQ(SetConnected(anonymous, true, "").error_number, 0);
  // The client without a ClientID is held as id 0, beside 1 and 2.
  EXPECT_EQ(Describe().connection_holders, (std::vector<std::uint32_t>{0, 1, 2}));

  // One mark for all three disconnects: the loop near the end looks for a stop from any of them.
  const std::uint64_t before = sim_.journal().Count();
  EXPECT_EQ(SetConnected(a, false, "&ClientID=1").error_number, 0);
  EXPECT_EQ(SetConnected(anonymous, false, "").error_number, 0);
  EXPECT_TRUE(ReadsConnected(b));
  // A position read shows that the driver still works for the client that stays, beyond the flag
  // reading true.
  const Envelope ra = ReadEnvelope(b.Get(Api("rightascension?ClientID=2")));
  EXPECT_EQ(ra.error_number, 0) << ra.error_message;
  EXPECT_EQ(Describe().connection_holders, (std::vector<std::uint32_t>{2}));

  // The last one out disconnects the driver; a disconnect sends nothing.
  EXPECT_EQ(SetConnected(b, false, "&ClientID=2").error_number, 0);
  EXPECT_FALSE(ReadsConnected(b));
  for (const std::string& command : SentSince(before)) EXPECT_NE(command, "stop");
  EXPECT_TRUE(Describe().connection_holders.empty());
}

struct OthersDisconnectCase {
  const char* name;
  bool disconnect_others;
  bool still_connected;  // what the holder reads afterwards
};

// The client that holds nothing is told its disconnect succeeded either
// way: it holds nothing afterwards. Only the setting lets it take the
// mount from the others.
TEST_F(AlpacaConnectionSharing, ADisconnectOfTheOthersMountChangesNothingOrAllByTheSetting) {
  const OthersDisconnectCase cases[] = {
      {"left alone", false, true},
      {"honoured", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_options_.disconnect_others = c.disconnect_others;
    // The options are read when the device is made, so the changed one takes effect only with the
    // device made after this. It also drops the previous turn's holders.
    Restart();
    AlpacaClient holder = Client();
    AlpacaClient other = Client();
    ASSERT_EQ(SetConnected(holder, true, "&ClientID=1").error_number, 0);
    const std::uint64_t before = sim_.journal().Count();
    // Client 9 never connected, so it has no hold of its own to give up.
    const Envelope answer = SetConnected(other, false, "&ClientID=9");
    EXPECT_EQ(answer.error_number, 0) << answer.error_message;
    EXPECT_EQ(ReadsConnected(holder), c.still_connected);
    EXPECT_EQ(Describe().connection_holders,
              c.still_connected ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    EXPECT_EQ(SentSince(before), std::vector<std::string>{});
  }
}

// Port 0 lets the system pick a free port. The number is read before the acceptor is destroyed on
// return, and from then on nothing listens there, so a connect is refused.
std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

struct FailedConnectCase {
  const char* name;
  bool hang;  // else a closed port
  const char* what;
};

TEST_F(AlpacaConnectionSharing, AConnectThatFindsNoControllerIsNotConnectedNamingTheAddress) {
  SetSetting("Request Timeout", "500");
  const FailedConnectCase cases[] = {
      {"closed port", false, "Connection refused"},
      {"hung controller", true, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hung case keeps the simulator's real port: the connection is accepted, and it is the
    // "start" command that gets no answer.
    std::uint16_t port = sim_.port();
    if (c.hang) {
      sim_.faults().Set({sim::Fault::Hang("start")});
    } else {
      port = ClosedPort();
    }
    // Written on every turn, so that the hung case does not inherit the closed port of the turn
    // before.
    SetSetting("Port", std::to_string(port));
    Restart();
    AlpacaClient client = Client();
    const Envelope answer = SetConnected(client, true, "&ClientID=1");
    EXPECT_EQ(answer.error_number, kNotConnected);
    EXPECT_NE(answer.error_message.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << answer.error_message;
    EXPECT_NE(answer.error_message.find(c.what), std::string::npos) << answer.error_message;
    EXPECT_FALSE(ReadsConnected(client));
    EXPECT_TRUE(Describe().connection_holders.empty());
    // The simulator outlives Restart(), and a fault left set would carry over into whatever uses
    // it next.
    sim_.faults().Set({});
  }
}

}  // namespace
}  // namespace torvik::alpaca
