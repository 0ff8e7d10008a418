// No lock-out: a few peers, or one sharing the client's own address, that
// hold connections open (silent, or sending their header a byte at a
// time), or park long polls, must not turn the other clients away; the
// room they held comes back as soon as they let go; and page loads by
// others cannot push out an open page's token. Real sockets from other
// loopback addresses play the other peers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::HttpReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// Only a fault reaches these.
constexpr auto kRecoveryLimit = 1s;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Holds `count` connections from `from` for as long as it lives, opening
// a new one for each the server closes, as a determined attacker would.
// Each sends `opening` once connected (nothing: a silent connection).
class Holder {
 public:
  Holder(std::uint16_t port, std::string from, std::size_t count, std::string opening)
      : port_(port), from_(std::move(from)), opening_(std::move(opening)), sockets_(count) {
    for (auto& socket : sockets_) Open(socket);
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& socket : sockets_) {
          if (stop_) break;
          if (Closed(*socket)) Open(socket);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Holder() { LetGo(); }

  // Closes every connection at once.
  void LetGo() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      if (socket) socket->close(ignored);
    }
  }

  std::size_t reopened() const { return reopened_; }

 private:
  void Open(std::unique_ptr<tcp::socket>& socket) {
    if (socket) ++reopened_;
    socket = std::make_unique<tcp::socket>(io_);
    boost::system::error_code error;
    socket->open(tcp::v4(), error);
    socket->bind({asio::ip::make_address(from_), 0}, error);
    socket->connect({asio::ip::make_address("127.0.0.1"), port_}, error);
    if (!error && !opening_.empty()) asio::write(*socket, asio::buffer(opening_), error);
    socket->non_blocking(true, error);
  }

  // Closed by the server, or refused with a 503 (which it then closes).
  static bool Closed(tcp::socket& socket) {
    char byte[512];
    boost::system::error_code error;
    const std::size_t got = socket.read_some(asio::buffer(byte), error);
    return error != asio::error::would_block || got > 0;
  }

  asio::io_context io_;
  const std::uint16_t port_;
  const std::string from_;
  const std::string opening_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

const std::string kSlowHeader =
    "GET /api/v1/telescope/0/name HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow";

enum class Style { Silent, SlowHeader };

struct Attack {
  std::string name;
  std::vector<std::pair<std::string, std::size_t>> peers;  // address, connections
  Style style;
};

void PrintTo(const Attack& attack, std::ostream* out) {
  *out << attack.name;
}

class LockOutTest : public testing::ServerTest {
 protected:
  // The probes: one new connection each, from the client's own address,
  // as a planetarium polling the mount makes; how many were answered.
  int Probes(int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      try {
        AlpacaClient probe(port());
        const HttpReply reply = probe.Get(Api("name"));
        if (reply.status == 200u) {
          ++answered;
        } else {
          unanswered_.push_back("HTTP " + std::to_string(reply.status) + " after " +
                                std::to_string(MsSince(start)) + " ms: " + reply.body);
        }
      } catch (const boost::system::system_error& error) {
        // Not even connected: not answered.
        unanswered_.push_back(std::string(error.what()) + " after " +
                              std::to_string(MsSince(start)) + " ms");
      }
    }
    return answered;
  }
  // What the probes that were not answered got instead.
  std::string Unanswered() const {
    std::string text;
    for (const std::string& line : unanswered_) text += "\n  " + line;
    return text;
  }
  std::vector<std::string> unanswered_;

  // Waits until the server holds no more than `connections`; the time it
  // took, in ms.
  double Recovery(Clock::time_point from, std::size_t connections, std::size_t waiting) {
    while (true) {
      const Server::Held held = server().held();
      if (held.connections <= connections && held.waiting <= waiting) return MsSince(from);
      if (Clock::now() - from > kRecoveryLimit) {
        ADD_FAILURE() << "still holding " << held.connections << " connections and " << held.waiting
                      << " waiting requests";
        return MsSince(from);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

class AlpacaLockOut : public LockOutTest, public ::testing::WithParamInterface<Attack> {};

// Two or three peers (or one on the client's own address) that held
// connections open answered 23-25 of 25 probes with 503 (28-37 of 30-40
// on one's own address).
TEST_P(AlpacaLockOut, AFewPeersNoLongerLockEveryClientOut) {
  const Attack& attack = GetParam();
  port();
  PrepareProblems();
  std::vector<std::unique_ptr<Holder>> holders;
  for (const auto& [from, count] : attack.peers) {
    holders.push_back(std::make_unique<Holder>(port(), from, count,
                                               attack.style == Style::Silent ? "" : kSlowHeader));
  }
  // Every connection is in before the probes; past the grace, those that
  // stall may be closed to make room.
  std::this_thread::sleep_for(options_.stall_grace + 100ms);
  const int answered = Probes(25);
  EXPECT_EQ(answered, 25) << "probes answered during the attack; the others:" << Unanswered();
  std::size_t reopened = 0;
  for (const auto& holder : holders) reopened += holder->reopened();
  const auto let_go = Clock::now();
  for (const auto& holder : holders) holder->LetGo();
  const double recovery = Recovery(let_go, 0, 0);
  std::cout << "[ figures  ] " << attack.name << ": " << answered
            << " of 25 probes answered; the attacker reopened " << reopened
            << " connections; room back " << recovery << " ms after it let go\n";
  RecordProperty("probes_answered", answered);
  RecordProperty("recovery_us", static_cast<int>(recovery * 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, AlpacaLockOut,
    ::testing::Values(
        Attack{
            "SilentFromTwoOtherAddresses", {{"127.0.0.2", 70}, {"127.0.0.3", 70}}, Style::Silent},
        Attack{"SlowHeadersFromTwoOtherAddresses",
               {{"127.0.0.2", 70}, {"127.0.0.3", 70}},
               Style::SlowHeader},
        Attack{"SlowHeadersFromThreeOtherAddresses",
               {{"127.0.0.2", 70}, {"127.0.0.3", 70}, {"127.0.0.4", 70}},
               Style::SlowHeader},
        Attack{"SilentFromOnesOwnAddress", {{"127.0.0.1", 200}}, Style::Silent},
        Attack{"SlowHeadersFromOnesOwnAddress", {{"127.0.0.1", 200}}, Style::SlowHeader}),
    [](const ::testing::TestParamInfo<Attack>& param) { return param.param.name; });

// A pending connection's session closed its socket before leaving the
// set that the next newcomer's admission looks through, so that admission
// peeked at a closed descriptor, or at one the next accept had taken
// again (ThreadSanitizer saw it under a lock-out storm on two cores).
TEST_F(LockOutTest, APendingConnectionWasPeekedAfterItsSocketClosed) {
  port();
  PrepareProblems();
  Holder holder(port(), "127.0.0.1", 200, "");
  std::this_thread::sleep_for(100ms);
  // Newcomers that come and go at once, from several threads: each is
  // pending, and each ends while others arrive.
  std::atomic<bool> churning{true};
  std::vector<std::thread> churners;
  for (int i = 0; i < 4; ++i) {
    churners.emplace_back([&] {
      asio::io_context io;
      while (churning) {
        std::vector<tcp::socket> sockets;
        for (int j = 0; j < 16; ++j) {
          tcp::socket& socket = sockets.emplace_back(io);
          boost::system::error_code error;
          socket.connect({asio::ip::make_address("127.0.0.1"), port()}, error);
          if (!error) asio::write(socket, asio::buffer(kSlowHeader), error);
        }
        for (tcp::socket& socket : sockets) {
          boost::system::error_code error;
          socket.close(error);
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  churning = false;
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(Probes(5), 5) << "probes answered after the churn";
  const auto let_go = Clock::now();
  holder.LetGo();
  Recovery(let_go, 0, 0);
}

class AlpacaWaitingRequests : public LockOutTest {
 protected:
  AlpacaWaitingRequests() { EnableSetupPage(); }

  static std::string Calls(std::uint64_t after, bool wait) {
    return "/setup/v1/telescope/0/log/calls?after=" + std::to_string(after) +
           (wait ? "&wait=1" : "");
  }
};

// A thousand long polls from 16 addresses answered 10 of 10 probes with
// 503, and their room stayed taken some 20 s after their sockets closed:
// a GET was not watched for its client hanging up.
TEST_F(AlpacaWaitingRequests, LongPollsNoLongerHoldTheirRoomAfterTheirClientsHangUp) {
  port();
  PrepareProblems();
  const std::string poll =
      "GET " + Calls(1'000'000'000, true) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Holder>> holders;
  for (int peer = 0; peer < 16; ++peer) {
    holders.push_back(
        std::make_unique<Holder>(port(), "127.0.0." + std::to_string(10 + peer), 16, poll));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(server().held().waiting, options_.max_waiting_requests);
  EXPECT_EQ(Probes(10), 10) << "API calls answered beside the long polls";
  // The log page's own long poll gets in (another peer's oldest makes
  // room) and is answered when a line comes.
  AlpacaClient page(port());
  const HttpReply now = page.Get(Calls(0, false));
  ASSERT_EQ(now.status, 200u);
  const auto last = now.json().at("last").to_number<std::uint64_t>();
  page.Write("GET " + Calls(last, true) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Probes(1), 1);
  const HttpReply woken = page.ReadReply();
  EXPECT_EQ(woken.status, 200u) << woken.body;
  EXPECT_GT(woken.json().at("last").to_number<std::uint64_t>(), last);

  const auto let_go = Clock::now();
  for (const auto& holder : holders) holder->LetGo();
  const double recovery = Recovery(let_go, 1, 0);
  std::cout << "[ figures  ] 256 long polls from 16 addresses: room back " << recovery
            << " ms after their clients hung up\n";
  RecordProperty("recovery_us", static_cast<int>(recovery * 1000));
}

// Past its share a peer's newest long poll ends its own oldest, which is
// answered at once (as if its wait had run out); past the cap, the peer
// holding most gives way to a newcomer holding fewer, until all hold the
// same: then the newcomer is told to come back.
TEST_F(AlpacaWaitingRequests, APeerPastItsShareEndsItsOwnOldestAndTheCapIsShared) {
  options_.max_waiting_requests = 4;
  options_.max_waiting_requests_per_peer = 2;
  port();
  PrepareProblems();
  const std::string poll =
      "GET " + Calls(1'000'000'000, true) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto waiting = [&](std::size_t count) {
    const auto deadline = Clock::now() + 2s;
    while (server().held().waiting != count && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return server().held().waiting;
  };
  std::vector<std::unique_ptr<AlpacaClient>> polls;
  const auto open = [&](const char* from) {
    polls.push_back(std::make_unique<AlpacaClient>(port(), "127.0.0.1", from));
    polls.back()->Write(poll);
  };
  // One at a time, so that the server takes them in this order.
  std::size_t opened = 0;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    open(from);
    ++opened;
    ASSERT_EQ(waiting(opened), opened);
  }
  // 127.0.0.2's third ends its first, which is answered now.
  open("127.0.0.2");
  EXPECT_EQ(polls[0]->ReadReply().status, 200u);
  // A newcomer at the cap: a peer holding 2 gives way (127.0.0.2's
  // oldest); the next: 127.0.0.3, the one still holding 2.
  open("127.0.0.4");
  EXPECT_EQ(polls[1]->ReadReply().status, 200u);
  open("127.0.0.5");
  EXPECT_EQ(polls[2]->ReadReply().status, 200u);
  EXPECT_EQ(waiting(4), 4u);
  // All hold one each: the next is told to come back, and no one's ends.
  AlpacaClient last(port(), "127.0.0.1", "127.0.0.6");
  const HttpReply refused = last.Raw(poll);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(server().held().waiting, 4u);
}

// ---- Page tokens -------------------------------------------------------------------

std::string TokenOf(const HttpReply& page) {
  static const std::regex token("name=\"torvik-token\" content=\"([^\"]+)\"");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(page.body, found, token)) << page.body.substr(0, 400);
  return found.size() > 1 ? found[1].str() : std::string();
}

struct TokenCase {
  std::string name;
  // Whether the open page uses its token before the others load theirs.
  bool used;
  // Page loads by others: address, how many.
  std::vector<std::pair<std::string, int>> loads;
  bool kept;
};

void PrintTo(const TokenCase& c, std::ostream* out) {
  *out << c.name;
}

class AlpacaPageTokens : public testing::ServerTest,
                         public ::testing::WithParamInterface<TokenCase> {
 protected:
  std::string LoadPanel(const std::string& from) {
    AlpacaClient client(port(), "127.0.0.1", from);
    return TokenOf(client.Get("/mount/0"));
  }
  // 200 when the server knows the token (the panel then declines the
  // action it has no name for), 403 when not.
  unsigned Use(const std::string& token) {
    AlpacaClient client(port());
    return client
        .Send("POST", "/mount/0/action", R"({"token":")" + token + R"(","action":"none"})",
              {{"Content-Type", "application/json"}})
        .status;
  }
};

// 70 GETs of a page (an <img> tag on any site) pushed the open page's
// token out of the 64 kept, and its actions got 403.
TEST_P(AlpacaPageTokens, OthersPageLoadsNoLongerPushOutAnOpenPagesToken) {
  const TokenCase& c = GetParam();
  const std::string open = LoadPanel("127.0.0.1");
  ASSERT_FALSE(open.empty());
  if (c.used) {
    EXPECT_EQ(Use(open), 200u);
  }
  std::string newest;
  for (const auto& [from, count] : c.loads) {
    for (int i = 0; i < count; ++i) newest = LoadPanel(from);
  }
  EXPECT_EQ(Use(open), c.kept ? 200u : 403u) << "the open page's token";
  EXPECT_EQ(Use(newest), 200u) << "the newest page's token";
}

INSTANTIATE_TEST_SUITE_P(
    Loads, AlpacaPageTokens,
    ::testing::Values(
        TokenCase{"AnotherPeersLoads", false, {{"127.0.0.2", 70}}, true},
        TokenCase{"ManyPeersLoadsPastTheBoundOfAll",
                  false,
                  {{"127.0.0.2", 100}, {"127.0.0.3", 100}, {"127.0.0.4", 100}, {"127.0.0.5", 100}},
                  true},
        // The same browser: another site's <img> tags load from the same
        // address; the page that has used its token keeps it.
        TokenCase{"SamePeersLoadsOfPagesNeverUsed", true, {{"127.0.0.1", 70}}, true},
        // A peer loading many pages itself drops its own oldest unused one.
        TokenCase{"SamePeersOwnUnusedPagesDropItsOldestFirst", false, {{"127.0.0.1", 16}}, false}),
    [](const ::testing::TestParamInfo<TokenCase>& param) { return param.param.name; });

}  // namespace
}  // namespace torvik::alpaca
