// Many clients at once on the one apartment: every call is answered, to
// the client that made it, and the apartment starts them in the order they
// were handed to it. A call that waits for the controller lets later calls
// in, which then finish inside it, never the other way round.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::HttpReply;
using testing::ReadEnvelope;

class AlpacaConcurrency : public testing::ServerTest {};

struct Answered {
  std::uint32_t client = 0;
  std::int64_t transaction = 0;
  Envelope envelope;
};

TEST_F(AlpacaConcurrency, SixtyFourClientsAreAllAnsweredInTheOrderTheirCallsArrived) {
  constexpr std::uint32_t kClients = 64;
  constexpr int kCallsEach = 12;
  // Calls that answer from the driver's state, calls that go to the
  // controller and wait for it, and writes, mixed.
  const std::vector<std::pair<std::string, std::string>> calls{
      {"GET", "rightascension"}, {"PUT", "commandstring|Command=getstatus&Raw=false"},
      {"GET", "name"},           {"PUT", "targetrightascension|TargetRightAscension=4.5"},
      {"GET", "utcdate"},        {"PUT", "commandblind|Command=version&Raw=true"},
  };
  {
    AlpacaClient setup = Client();
    Connect(setup);
  }
  const std::size_t before = Records().size();

  std::vector<std::future<std::vector<Answered>>> clients;
  for (std::uint32_t id = 1; id <= kClients; ++id) {
    clients.push_back(std::async(std::launch::async, [this, id, &calls] {
      std::vector<Answered> answers;
      AlpacaClient client(port());
      for (int n = 1; n <= kCallsEach; ++n) {
        const auto& [method, call] = calls[(id + static_cast<std::uint32_t>(n)) % calls.size()];
        const std::string ids =
            "ClientID=" + std::to_string(id) + "&ClientTransactionID=" + std::to_string(n);
        HttpReply reply;
        if (method == "GET") {
          reply = client.Get(Api(call + "?" + ids));
        } else {
          const std::size_t bar = call.find('|');
          reply = client.Put(Api(call.substr(0, bar)), call.substr(bar + 1) + "&" + ids);
        }
        answers.push_back({id, n, ReadEnvelope(reply)});
      }
      return answers;
    }));
  }

  std::set<std::int64_t> answered_ids;
  for (auto& future : clients) {
    const std::vector<Answered> answers = future.get();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCallsEach));
    std::int64_t previous = 0;
    for (const Answered& answer : answers) {
      EXPECT_EQ(answer.envelope.client_transaction_id, answer.transaction)
          << "client " << answer.client << " got another call's answer";
      EXPECT_EQ(answer.envelope.error_number, 0)
          << "client " << answer.client << ": " << answer.envelope.error_message;
      EXPECT_GT(answer.envelope.server_transaction_id, previous);
      previous = answer.envelope.server_transaction_id;
      EXPECT_TRUE(answered_ids.insert(answer.envelope.server_transaction_id).second);
    }
  }

  // The server's own account has every call once, under the number its
  // client was answered with. Calls run side by side, so a later call may
  // finish first: the order of finishing says nothing.
  const std::vector<CallRecord> records = Records();
  ASSERT_EQ(records.size() - before, static_cast<std::size_t>(kClients) * kCallsEach);
  std::set<std::int64_t> recorded_ids;
  for (std::size_t i = before; i < records.size(); ++i) {
    recorded_ids.insert(records[i].server_transaction_id);
  }
  EXPECT_EQ(recorded_ids, answered_ids);
}

TEST_F(AlpacaConcurrency, ASynchronousSlewLetsOtherCallsInWhileItWaits) {
  AlpacaClient client = Client();
  Connect(client);
  ASSERT_EQ(ReadEnvelope(client.Put(Api("slewsettletime"), "SlewSettleTime=0")).error_number, 0);
  // Ten degrees at the simulator's four a second: long enough to be seen.
  auto slew = std::async(std::launch::async, [this] {
    AlpacaClient own(port());
    return ReadEnvelope(
        own.Put(Api("slewtocoordinates"), "RightAscension=0&Declination=10&ClientID=1"));
  });
  // A call that sees the slew under way was answered from inside its wait.
  std::int64_t seen = 0;
  for (int i = 0; i < 100'000 && seen == 0; ++i) {
    const Envelope slewing = ReadEnvelope(client.Get(Api("slewing?ClientID=2")));
    if (slewing.value && *slewing.value == boost::json::value(true)) {
      seen = slewing.server_transaction_id;
    }
  }
  ASSERT_NE(seen, 0) << "no call was answered during the slew";
  const Envelope slewed = slew.get();
  EXPECT_EQ(slewed.error_number, 0) << slewed.error_message;
  EXPECT_LT(slewed.server_transaction_id, seen) << "the slew was handed over after the call";
  // The apartment finished the later call first: it ran inside the slew.
  const std::vector<CallRecord> records = Records();
  std::size_t slew_done = 0;
  std::size_t seen_done = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].server_transaction_id == slewed.server_transaction_id) slew_done = i;
    if (records[i].server_transaction_id == seen) seen_done = i;
  }
  EXPECT_LT(seen_done, slew_done);
}

TEST_F(AlpacaConcurrency, AHungControllerHoldsUpOnlyTheCallsOnTheApartment) {
  // Long enough that the hung call cannot end on its own during the test.
  SetSetting("Request Timeout", "600000");
  AlpacaClient client = Client();
  Connect(client);
  sim_.faults().Add(sim::Fault::Hang("getstatus"));

  auto hung = std::async(std::launch::async, [this] {
    AlpacaClient own(port());
    return own.Put(Api("commandstring"), "Command=getstatus&Raw=false&ClientTransactionID=1");
  });
  // The management API and the pages do not need the apartment.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadEnvelope(client.Get("/management/v1/configureddevices")).error_number, 0);
    EXPECT_EQ(client.Get("/setup").status, 200u);
  }
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The controller going away ends the hung transfer: the call is
  // answered, and the apartment serves again.
  sim_.Stop();
  const HttpReply reply = hung.get();
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
}

TEST_F(AlpacaConcurrency, AHungControllersCallIsAnsweredAfterTheTransferTimeout) {
  SetSetting("Request Timeout", "300");
  AlpacaClient client = Client();
  Connect(client);
  sim_.faults().Add(sim::Fault::Hang("getstatus"));
  const HttpReply reply = client.Put(Api("commandstring"), "Command=getstatus&Raw=false");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // And the calls queued behind it are served once it is.
  EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
}

}  // namespace
}  // namespace torvik::alpaca
