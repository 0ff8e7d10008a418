// The Telescope interface at version 4 over real HTTP: Connect and
// Disconnect that return at once and are watched with Connecting, each
// client's outcome its own; DeviceState, one status and one clock reading
// handed out as Name/Value pairs that match the single properties.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/errors.hpp"
#include "alpaca/values.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;

// Client id 0 plays the anonymous client: the parameter is left out altogether instead of being
// sent as "ClientID=0". Any other id gives a form pair, so 7 becomes "ClientID=7".
std::string Id(std::uint32_t client_id) {
  return client_id == 0 ? std::string() : "ClientID=" + std::to_string(client_id);
}

// The same pair for a URL. For id 0 not even the "?" is added, so Api() gets the bare member name.
std::string Query(std::uint32_t client_id) {
  return client_id == 0 ? std::string() : "?" + Id(client_id);
}

// Binding to port 0 lets the system pick a free port; the acceptor closes as the function returns,
// so the number handed back is one that nothing listens on any more.
std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// What Connecting read, from the first read after the change to the first
// false.
struct ConnectingReads {
  int true_reads = 0;
  // Every answer with a nonzero error number, in the order read. Polling goes on after an error,
  // so a failure told twice would show up as two entries.
  std::vector<Envelope> errors;
  bool ended = false;  // read false within the limit
};

// The helpers take the client id apart from the HTTP connection, so one AlpacaClient can speak for
// several ids in turn; the tests use this to poll as a stranger or as the anonymous client.
class AlpacaInterfaceVersion4 : public testing::ServerTest {
 protected:
  // A PUT carries the id in its body, while Get below puts it in the query string.
  Envelope Put(AlpacaClient& client, const std::string& member, std::uint32_t client_id) {
    return ReadEnvelope(client.Put(Api(member), Id(client_id)));
  }
  Envelope Get(AlpacaClient& client, const std::string& member, std::uint32_t client_id) {
    return ReadEnvelope(client.Get(Api(member + Query(client_id))));
  }
  // True only for an answer without error whose value is a JSON true. An error, a missing value or
  // another type all give false, so EXPECT_FALSE on this does not tell a plain false from an
  // error.
  bool ReadsTrue(AlpacaClient& client, const std::string& member, std::uint32_t client_id) {
    const Envelope answer = Get(client, member, client_id);
    return answer.error_number == 0 && answer.value && answer.value->is_bool() &&
           answer.value->get_bool();
  }
  // Polls Connecting until it reads false; an outer limit only a fault
  // reaches.
  ConnectingReads WatchConnecting(AlpacaClient& client, std::uint32_t client_id) {
    ConnectingReads reads;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
      const Envelope answer = Get(client, "connecting", client_id);
      // Errors are looked at first and do not end the watch: the failure is one read, and the
      // false that follows it is the next. Sequence for a failed connect: true, true, error, false
      // gives true_reads 2, one error, ended true.
      if (answer.error_number != 0) {
        reads.errors.push_back(answer);
      } else if (answer.value && answer.value->is_bool() && answer.value->get_bool()) {
        ++reads.true_reads;
      } else {
        reads.ended = true;
        return reads;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The limit ran out: ended stays false, which is why the tests check it as well as the errors.
    return reads;
  }
  // Callers pass the journal's Count() taken before the step they test. The comparison is strict,
  // so with 10 passed the first command returned is the one numbered 11.
  std::vector<std::string> SentSince(std::uint64_t sequence) {
    std::vector<std::string> sent;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.sequence > sequence) sent.push_back(entry.command);
    }
    return sent;
  }
  // The DeviceState's pairs by name, in the order they came.
  static std::vector<std::pair<std::string, boost::json::value>> Pairs(const Envelope& answer) {
    std::vector<std::pair<std::string, boost::json::value>> pairs;
    // A missing or non-array value gives no pairs instead of a failure here; callers catch it by
    // checking the size or the names.
    if (!answer.value || !answer.value->is_array()) return pairs;
    for (const boost::json::value& item : answer.value->get_array()) {
      const boost::json::object& object = item.as_object();
      EXPECT_EQ(object.size(), 2u);
      pairs.emplace_back(std::string(object.at("Name").as_string()), object.at("Value"));
    }
    return pairs;
  }
};

// Both properties are read without a Connect first, so neither may depend on the driver being
// connected.
TEST_F(AlpacaInterfaceVersion4, TheDevicePresentsVersion4AndTheDriversIdentity) {
  AlpacaClient client = Client();
  const Envelope version = Get(client, "interfaceversion", 3);
  ASSERT_TRUE(version.value && version.value->is_int64()) << version.error_message;
  EXPECT_EQ(version.value->get_int64(), kAlpacaInterfaceVersion);
  const Envelope driver_version = Get(client, "driverversion", 3);
  ASSERT_TRUE(driver_version.value && driver_version.value->is_string());
  EXPECT_FALSE(driver_version.value->get_string().empty());
}

// Live answers normally, Dead is a port nobody listens on, and Hung accepts the request but
// withholds the answer to "start", so its connect ends only by the timeout.
struct ConnectCase {
  const char* name;
  enum class Controller { Live, Dead, Hung } controller;
};

TEST_F(AlpacaInterfaceVersion4, ConnectReturnsAtOnceAndConnectingTellsOnlyItsClientTheOutcome) {
  // Bounds how long the hung connect can last, and so how long its Connecting stays true.
  SetSetting("Request Timeout", "500");
  const ConnectCase cases[] = {
      {"live controller", ConnectCase::Controller::Live},
      {"dead controller", ConnectCase::Controller::Dead},
      {"hung controller", ConnectCase::Controller::Hung},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh each round, so the dead port of one case does not carry over into the next.
    std::uint16_t port = sim_.port();
    if (c.controller == ConnectCase::Controller::Dead) port = ClosedPort();
    if (c.controller == ConnectCase::Controller::Hung)
      sim_.faults().Set({sim::Fault::Hang("start")});
    SetSetting("Port", std::to_string(port));
    Restart();
    AlpacaClient client = Client();
    AlpacaClient bystander = Client();

    const auto start = std::chrono::steady_clock::now();
    const Envelope connect = Put(client, "connect", 1);
    EXPECT_EQ(connect.error_number, 0) << connect.error_message;
    // The hung controller holds its connect for the request's 500 ms: the
    // answer came before.
    if (c.controller == ConnectCase::Controller::Hung) {
      // 450 ms lies below the 500 ms timeout, so a Connect that waited for the controller would
      // fail here. The read that follows must still find the connect under way.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
      EXPECT_TRUE(ReadsTrue(client, "connecting", 1));
    }
    // Another client, and the anonymous one, poll meanwhile: neither takes
    // client 1's outcome.
    const ConnectingReads others = WatchConnecting(bystander, 2);
    // Client 1 reads only after client 2 has polled to the end. If the outcome went to whoever
    // asked first, client 2 would have taken the error and none would be left here.
    const ConnectingReads reads = WatchConnecting(client, 1);
    const ConnectingReads anonymous = WatchConnecting(bystander, 0);
    EXPECT_TRUE(others.errors.empty() && others.ended);
    EXPECT_TRUE(anonymous.errors.empty() && anonymous.ended);
    ASSERT_TRUE(reads.ended);

    if (c.controller == ConnectCase::Controller::Live) {
      EXPECT_TRUE(reads.errors.empty());
      EXPECT_TRUE(ReadsTrue(client, "connected", 1));
      // Client 2 polled Connecting but never asked to connect, so polling alone must not make it a
      // holder.
      EXPECT_EQ(Describe().connection_holders, std::vector<std::uint32_t>{1});
    } else {
      ASSERT_EQ(reads.errors.size(), 1u) << "the failure is told once, then false";
      EXPECT_EQ(reads.errors[0].error_number, kNotConnected);
      // The message has to name the address that was tried, with this round's port.
      EXPECT_NE(reads.errors[0].error_message.find("127.0.0.1:" + std::to_string(port)),
                std::string::npos)
          << reads.errors[0].error_message;
      EXPECT_FALSE(ReadsTrue(client, "connected", 1));
      EXPECT_TRUE(Describe().connection_holders.empty());
    }
    sim_.faults().Set({});
  }
}

TEST_F(AlpacaInterfaceVersion4, TwoClientsConnectingAtOnceShareOneConnectAndEachItsOutcome) {
  SetSetting("Request Timeout", "500");
  struct Case {
    const char* name;
    bool hung;
  };
  // The 200 ms delay is shorter than the 500 ms timeout, so that connect succeeds, yet it leaves
  // time for the second client to arrive while it is under way. The hang outlasts the timeout and
  // fails for both.
  for (const Case c : {Case{"slow controller", false}, Case{"hung controller", true}}) {
    SCOPED_TRACE(c.name);
    sim_.faults().Set({c.hung ? sim::Fault::Hang("start") : sim::Fault::Delay(200, "start")});
    Restart();
    AlpacaClient a = Client();
    AlpacaClient b = Client();
    // Counted after the restart, so that only commands from the two connects are looked at.
    const std::uint64_t before = sim_.journal().Count();
    Envelope first;
    // A second thread lets the two PUTs overlap. Each thread has its own AlpacaClient, and first
    // is read only after the join.
    std::thread other([&] { first = Put(a, "connect", 1); });
    const Envelope second = Put(b, "connect", 2);
    other.join();
    EXPECT_EQ(first.error_number, 0);
    EXPECT_EQ(second.error_number, 0);
    const ConnectingReads reads_a = WatchConnecting(a, 1);
    // By now the shared connect has ended and client 1 has read its outcome; client 2's must still
    // be waiting for it.
    const ConnectingReads reads_b = WatchConnecting(b, 2);
    ASSERT_TRUE(reads_a.ended && reads_b.ended);
    // One connect for both: a hung controller's requests pile up in the
    // link, so count every "start".
    int starts = 0;
    for (const std::string& command : SentSince(before)) starts += command == "start";
    EXPECT_EQ(starts, 1);
    if (c.hung) {
      ASSERT_EQ(reads_a.errors.size(), 1u);
      ASSERT_EQ(reads_b.errors.size(), 1u);
      EXPECT_EQ(reads_a.errors[0].error_number, kNotConnected);
      EXPECT_EQ(reads_b.errors[0].error_number, kNotConnected);
      EXPECT_TRUE(Describe().connection_holders.empty());
    } else {
      EXPECT_TRUE(reads_a.errors.empty() && reads_b.errors.empty());
      // The ids are expected in ascending order whichever PUT arrived first.
      EXPECT_EQ(Describe().connection_holders, (std::vector<std::uint32_t>{1, 2}));
    }
    sim_.faults().Set({});
  }
}

TEST_F(AlpacaInterfaceVersion4, DisconnectDuringASlewLetsItsClientGoAndStopsNothing) {
  AlpacaClient imaging = Client();
  AlpacaClient guider = Client();
  ASSERT_EQ(Put(imaging, "connect", 1).error_number, 0);
  ASSERT_TRUE(WatchConnecting(imaging, 1).ended);
  ASSERT_EQ(Put(guider, "connect", 2).error_number, 0);
  ASSERT_TRUE(WatchConnecting(guider, 2).ended);
  // At 4 degrees a second this slew takes many seconds.
  const Envelope slew = ReadEnvelope(
      imaging.Put(Api("slewtocoordinatesasync"), "RightAscension=12&Declination=-60&ClientID=1"));
  ASSERT_EQ(slew.error_number, 0) << slew.error_message;
  // Taken after the slew was accepted, so the later search for "stop" covers just what follows the
  // disconnects.
  const std::uint64_t before = sim_.journal().Count();

  // The guider goes: the imaging program still has its slewing mount.
  ASSERT_EQ(Put(guider, "disconnect", 2).error_number, 0);
  const ConnectingReads guider_reads = WatchConnecting(guider, 2);
  EXPECT_TRUE(guider_reads.ended && guider_reads.errors.empty());
  EXPECT_TRUE(ReadsTrue(imaging, "connected", 1));
  EXPECT_TRUE(ReadsTrue(imaging, "slewing", 1));
  EXPECT_EQ(Describe().connection_holders, std::vector<std::uint32_t>{1});

  // A client that holds nothing asks too: nothing changes, and it is told
  // it succeeded.
  ASSERT_EQ(Put(guider, "disconnect", 9).error_number, 0);
  const ConnectingReads stranger = WatchConnecting(guider, 9);
  EXPECT_TRUE(stranger.ended && stranger.errors.empty());
  EXPECT_TRUE(ReadsTrue(imaging, "connected", 1));

  // The last one out disconnects the driver; a disconnect sends nothing.
  ASSERT_EQ(Put(imaging, "disconnect", 1).error_number, 0);
  const ConnectingReads last = WatchConnecting(imaging, 1);
  EXPECT_TRUE(last.ended && last.errors.empty());
  EXPECT_FALSE(ReadsTrue(imaging, "connected", 1));
  // Only "stop" is ruled out by name, because the property reads in between may send commands of
  // their own.
  for (const std::string& command : SentSince(before)) EXPECT_NE(command, "stop");
  EXPECT_TRUE(Describe().connection_holders.empty());
  // Disconnected, Disconnect again ends at once.
  ASSERT_EQ(Put(imaging, "disconnect", 1).error_number, 0);
  EXPECT_TRUE(WatchConnecting(imaging, 1).ended);
}

// The single property each DeviceState name stands for, and the JSON kind
// of its value.
struct StateName {
  const char* name;
  boost::json::kind kind;
};
// The order matters: the test compares by index, and index 11 is UTCDate. TimeStamp is not listed,
// as it comes last and has no single property to compare with.
constexpr StateName kStateNames[] = {
    {"Altitude", boost::json::kind::double_},       {"AtHome", boost::json::kind::bool_},
    {"AtPark", boost::json::kind::bool_},           {"Azimuth", boost::json::kind::double_},
    {"Declination", boost::json::kind::double_},    {"IsPulseGuiding", boost::json::kind::bool_},
    {"RightAscension", boost::json::kind::double_}, {"SideOfPier", boost::json::kind::int64},
    {"SiderealTime", boost::json::kind::double_},   {"Slewing", boost::json::kind::bool_},
    {"Tracking", boost::json::kind::bool_},         {"UTCDate", boost::json::kind::string},
};

TEST_F(AlpacaInterfaceVersion4, DeviceStateHasEveryNameWithTheValueItsPropertyReadsThen) {
  // Within one status's lifetime the single reads answer from the same
  // readings DeviceState took.
  SetSetting("Polling Interval", "300");
  AlpacaClient client = Client();
  Connect(client);
  const Envelope state = Get(client, "devicestate", 5);
  ASSERT_EQ(state.error_number, 0) << state.error_message;
  const auto pairs = Pairs(state);
  // Twelve names and the TimeStamp make 13. This must stop the test on a mismatch, since the loop
  // indexes pairs without a check.
  ASSERT_EQ(pairs.size(), std::size(kStateNames) + 1);
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    const StateName& expected = kStateNames[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(pairs[i].first, expected.name);
    EXPECT_EQ(pairs[i].second.kind(), expected.kind);
    // The property's path is the name in lower case: "SideOfPier" is read at "sideofpier".
    const std::string path = automation::ToLowerAscii(expected.name);
    const Envelope single = Get(client, path, 5);
    ASSERT_EQ(single.error_number, 0) << single.error_message;
    ASSERT_TRUE(single.value);
    // Exact equality, even for doubles and the clock, holds only because both come from the same
    // readings.
    EXPECT_EQ(pairs[i].second, *single.value);
  }
  EXPECT_EQ(pairs.back().first, "TimeStamp");
  ASSERT_TRUE(pairs.back().second.is_string());
  EXPECT_TRUE(ParseIsoUtc(pairs.back().second.get_string()).has_value());
  EXPECT_TRUE(ParseIsoUtc(pairs[11].second.get_string()).has_value());
}

TEST_F(AlpacaInterfaceVersion4, DeviceStateSendsOneStatusAndOneClockRequestAtMost) {
  struct Case {
    const char* name;
    const char* polling_interval;  // tenths of a second; 0: no cache
  };
  for (const Case c : {Case{"no cache", "0"}, Case{"the usual cache", "5"}}) {
    SCOPED_TRACE(c.name);
    SetSetting("Polling Interval", c.polling_interval);
    Restart();
    AlpacaClient client = Client();
    // A refused DeviceState must not reach the controller at all, so the journal is compared from
    // before it.
    const std::uint64_t unconnected = sim_.journal().Count();
    const Envelope refused = Get(client, "devicestate", 5);
    EXPECT_EQ(refused.error_number, kNotConnected);
    EXPECT_EQ(SentSince(unconnected), std::vector<std::string>{});
    Connect(client);
    for (int poll = 0; poll < 5; ++poll) {
      // Counted anew for each poll: the limit of one holds per request, not for the five together.
      const std::uint64_t before = sim_.journal().Count();
      const Envelope state = Get(client, "devicestate", 5);
      ASSERT_EQ(state.error_number, 0) << state.error_message;
      EXPECT_EQ(Pairs(state).size(), std::size(kStateNames) + 1);
      std::map<std::string, int> sent;
      for (const std::string& command : SentSince(before)) ++sent[command];
      // The lookup yields 0 for a command that was not sent, so an answer from the cache passes
      // too.
      EXPECT_LE(sent["getstatus"], 1) << "poll " << poll;
      EXPECT_LE(sent["gettime"], 1) << "poll " << poll;
      sent.erase("getstatus");
      sent.erase("gettime");
      // Allowed in any number; whatever is left after these three erasures is an unexpected
      // command.
      sent.erase("getplace");
      // The streamed part is evaluated only on failure, when the map has a first entry to name.
      EXPECT_TRUE(sent.empty()) << "poll " << poll << ": " << sent.begin()->first;
      // Five polls 120 ms apart reach over the 500 ms of the usual cache, so they meet both a
      // fresh and an expired status.
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
  }
}

TEST_F(AlpacaInterfaceVersion4, DeviceStateLeavesOutWhatCannotBeReadAndStillSucceeds) {
  AlpacaClient client = Client();
  // Connected while the clock still reads; the fault comes afterwards.
  Connect(client);
  // A clock that does not read fails the status poll too (its sidereal
  // time needs the clock): only the flags are left.
  sim_.faults().Add(sim::Fault::Malformed("time", "gettime"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the status's lifetime
  const Envelope state = Get(client, "devicestate", 5);
  ASSERT_EQ(state.error_number, 0) << state.error_message;
  std::vector<std::string> names;
  for (const auto& [name, value] : Pairs(state)) names.push_back(name);
  // Eight of the twelve names drop out, Slewing and SideOfPier among them; TimeStamp is still
  // given although the mount's clock cannot be read.
  EXPECT_EQ(names, (std::vector<std::string>{"AtHome", "AtPark", "IsPulseGuiding", "Tracking",
                                             "TimeStamp"}));
  // The single property says why.
  EXPECT_NE(Get(client, "siderealtime", 5).error_number, 0);
  sim_.faults().Clear();
}

}  // namespace
}  // namespace torvik::alpaca
