// The panel's event stream: the one set of readings shared by every page
// that watches, pushed to each, costing the controller no more than one
// page would; streams end when their client goes, when their peer opens
// more than its share, and at once when the server stops.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// Only a fault reaches these.
constexpr auto kBound = 5s;

// One page's stream, read as a browser's EventSource reads it.
class Watcher {
 public:
  Watcher(std::uint16_t port, const std::string& from) : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request =
        "GET /mount/0/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    // A reply a fault leaves unfinished ends the read, not the test.
    const timeval limit{static_cast<time_t>(kBound.count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // The head of the answer, up to its blank line.
  std::string Head() {
    boost::system::error_code error;
    const std::size_t length = asio::read_until(socket_, buffer_, "\r\n\r\n", error);
    if (error) return {};
    std::string head(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length));
    buffer_.consume(length);
    return head;
  }

  // The next event's data as JSON; null when the stream ended.
  boost::json::value Next() {
    while (true) {
      boost::system::error_code error;
      const std::size_t length = asio::read_until(socket_, buffer_, "\n\n", error);
      if (error) return nullptr;
      std::string event(asio::buffers_begin(buffer_.data()),
                        asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length));
      buffer_.consume(length);
      if (event.starts_with("data: ")) return boost::json::parse(event.substr(6));
    }
  }

  // Whether the server has closed the stream (within the bound).
  bool Ended() {
    while (true) {
      boost::system::error_code error;
      char bytes[4096];
      socket_.read_some(asio::buffer(bytes), error);
      if (error) return error == asio::error::eof || error == asio::error::connection_reset;
    }
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

class AlpacaPanelEvents : public testing::ServerTest {
 protected:
  std::size_t StatusReads() {
    std::size_t count = 0;
    for (const auto& entry : sim_.journal().Entries()) count += entry.command == "getstatus";
    return count;
  }

  bool Until(const std::function<bool()>& check) {
    const auto deadline = Clock::now() + kBound;
    while (!check()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(AlpacaPanelEvents, EveryWatcherGetsTheSharedReadingsTwiceASecondWithTheirAgeAndFirmware) {
  sim_.SetFirmwareVersion("1.3B07");
  AlpacaClient client = Client();
  Connect(client);
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < 8; ++i) {
    watchers.push_back(std::make_unique<Watcher>(port(), "127.0.0." + std::to_string(2 + i)));
    const std::string head = watchers.back()->Head();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  }
  const std::size_t reads_before = StatusReads();
  const auto started = Clock::now();
  // Five events each: two seconds at two a second.
  for (int round = 0; round < 5; ++round) {
    for (auto& watcher : watchers) {
      const boost::json::value event = watcher->Next();
      ASSERT_TRUE(event.is_object()) << "the stream ended";
      const auto& readings = event.at("readings").as_object();
      EXPECT_EQ(readings.at("connected"), true);
      EXPECT_EQ(readings.at("firmware"), "1.3B07");
      EXPECT_TRUE(readings.at("ra").is_number());
      EXPECT_TRUE(readings.at("dec").is_number());
      // Never older than the polling interval (half a second) and the
      // time it takes to read them.
      const auto age = event.at("age_ms").to_number<std::int64_t>();
      EXPECT_GE(age, 0);
      EXPECT_LT(age, 2000);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t reads = StatusReads() - reads_before;
  // Eight watchers cost the controller what one does: a status read per
  // polling interval (0.5 s) at most, and one more.
  EXPECT_LE(static_cast<double>(reads), seconds * 2 + 2)
      << reads << " status reads in " << seconds << " s for 8 watchers";
  std::cout << "[ figures  ] 8 watchers, " << seconds << " s: " << reads << " status reads\n";
}

TEST_F(AlpacaPanelEvents, AStreamEndsAsSoonAsItsClientGoes) {
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < 8; ++i) {
    watchers.push_back(std::make_unique<Watcher>(port(), "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(watchers.back()->Next().is_object());
  }
  EXPECT_EQ(server().held().waiting, 8u);
  const auto gone = Clock::now();
  for (auto& watcher : watchers) watcher->Close();
  EXPECT_TRUE(Until([&] { return server().held().waiting == 0; }));
  std::cout << "[ figures  ] 8 streams freed "
            << std::chrono::duration<double, std::milli>(Clock::now() - gone).count()
            << " ms after their clients went\n";
  AlpacaClient client = Client();
  EXPECT_EQ(client.Get(Api("name")).status, 200u);
}

TEST_F(AlpacaPanelEvents, APeerPastItsShareOfStreamsEndsItsOwnOldest) {
  options_.max_waiting_requests_per_peer = 3;
  std::vector<std::unique_ptr<Watcher>> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(std::make_unique<Watcher>(port(), "127.0.0.2"));
    ASSERT_TRUE(mine.back()->Next().is_object());
  }
  Watcher other(port(), "127.0.0.3");
  ASSERT_TRUE(other.Next().is_object());
  Watcher fourth(port(), "127.0.0.2");
  ASSERT_TRUE(fourth.Next().is_object());
  EXPECT_TRUE(mine[0]->Ended()) << "the peer's oldest stream goes on";
  EXPECT_TRUE(mine[1]->Next().is_object());
  EXPECT_TRUE(other.Next().is_object()) << "another peer's stream was ended";
  EXPECT_EQ(server().held().waiting, 4u);
}

TEST_F(AlpacaPanelEvents, StoppingTheServerEndsItsStreamsAndLongPollsAtOnce) {
  EnableSetupPage();
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < 10; ++i) {
    watchers.push_back(std::make_unique<Watcher>(port(), "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(watchers.back()->Next().is_object());
  }
  AlpacaClient poll = Client();
  poll.Write(
      "GET /setup/v1/telescope/0/log/calls?after=1000000000&wait=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(Until([&] { return server().held().waiting == 11; }));
  const auto stopping = Clock::now();
  server().Stop();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
  // A stream never ends by itself, and a long poll waits 20 s.
  EXPECT_LT(ms, 2000.0);
  for (auto& watcher : watchers) EXPECT_TRUE(watcher->Ended());
  EXPECT_EQ(poll.ReadReply().status, 200u);
  std::cout << "[ figures  ] stopped with 10 streams and a long poll open in " << ms << " ms\n";
}

}  // namespace
}  // namespace torvik::alpaca
