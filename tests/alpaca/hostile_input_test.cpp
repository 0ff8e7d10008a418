// The server against a client that means harm: request lines and framing
// that are not HTTP or are ambiguous (the stuff of request smuggling),
// headers and bodies past the limits, bytes that are not text, senders that
// drip, sockets that sit silent, floods of connections and of requests, and
// pipelines whose answers are never read. Each is refused (400, 413, 431,
// 503) or closed, the server's descriptors and memory stay bounded, and
// another client is served all along. The time-outs are the server's own,
// shortened through its options.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::HttpReply;
using testing::ReadEnvelope;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past anything the server's own time-outs need here, even under a
// sanitizer on a slow machine: only a server that does not end it trips it.
constexpr auto kBound = 15s;

bool EndedByClose(const boost::system::error_code& error) {
  return error == boost::beast::http::error::end_of_stream || error == boost::asio::error::eof ||
         error == boost::asio::error::connection_reset;
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The most this process has had resident, in KiB.
std::size_t PeakResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// Text a person may read safely: UTF-8, and no control character but the
// line ends.
bool IsPrintableUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\n' && lead != '\r') || lead == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

class AlpacaHostileInput : public testing::ServerTest {
 protected:
  AlpacaHostileInput() {
    options_.max_connections = 8;
    options_.first_request_timeout = 500ms;
    options_.read_timeout = 1s;
    options_.write_timeout = 1s;
    options_.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
  }
  // The server logs until it has stopped, into members that go before the
  // base class would stop it.
  ~AlpacaHostileInput() override { Restart(); }

  // Starts the server with the options as they are, and counts the
  // descriptors it holds with no client: once the driver object (with the
  // link's) is made and every HTTP thread's loop has had a connection, as
  // a loop makes its own the first time.
  void Start() {
    port();
    PrepareProblems();
    for (std::size_t i = 0; i < options_.threads; ++i) {
      AlpacaClient client = Client();
      EXPECT_EQ(client.Send("GET", Api("name"), "", {}, false).status, 200u);
      EXPECT_TRUE(EndedByClose(client.WaitForClose()));
    }
    // The server's ends close just after the clients see them close.
    baseline_descriptors_ = OpenDescriptors();
    for (auto settled = Clock::now() + 200ms; Clock::now() < settled;) {
      std::this_thread::sleep_for(20ms);
      baseline_descriptors_ = std::min(baseline_descriptors_, OpenDescriptors());
    }
    baseline_peak_kib_ = PeakResidentKib();
  }

  void ExpectServed() {
    AlpacaClient client = Client();
    EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
  }

  // Once every client is gone, the server closes its ends too.
  void ExpectDescriptorsAsBefore() {
    const auto deadline = Clock::now() + kBound;
    while (OpenDescriptors() > baseline_descriptors_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(OpenDescriptors(), baseline_descriptors_);
  }

  // Every call that reached the driver was one of the GETs of name, the
  // tests' own: none of the refused requests and nothing hidden in them.
  void ExpectNoCallButName() {
    for (const CallRecord& record : Records()) {
      EXPECT_EQ(record.path, "name") << "a refused request reached the driver";
    }
  }

  std::size_t PeakGrowthKib() { return PeakResidentKib() - baseline_peak_kib_; }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

 private:
  std::size_t baseline_descriptors_ = 0;
  std::size_t baseline_peak_kib_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kPutAbort = "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\n" + kHost;
// A request hidden in another's body, to be found by a server that reads
// the framing otherwise than the client meant.
const std::string kSmuggled =
    "PUT /api/v1/telescope/0/slewsettletime HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 16\r\n\r\n"
    "SlewSettleTime=9";

TEST_F(AlpacaHostileInput, RequestsThatCannotBeReadAreRefusedAndTheConnectionClosed) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::string chunked = kPutAbort + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases{
      // Request lines.
      {"no version", "GET /api/v1/telescope/0/name\r\n\r\n", 400},
      {"HTTP/2.0", "GET /api/v1/telescope/0/name HTTP/2.0\r\n" + kHost + "\r\n", 400},
      {"a version in letters", "GET /api/v1/telescope/0/name HTTP/1.x\r\n" + kHost + "\r\n", 400},
      {"two blanks", "GET  /api/v1/telescope/0/name HTTP/1.1\r\n" + kHost + "\r\n", 400},
      {"a method that is not a token",
       "GE(T /api/v1/telescope/0/name HTTP/1.1\r\n" + kHost + "\r\n", 400},
      {"bare LF line ends", "GET /api/v1/telescope/0/name HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"blank lines only", std::string(200, '\n'), 400},
      {"an escape in the target",
       "GET /api/v1/telescope/0/name\x1b[2J HTTP/1.1\r\n" + kHost + "\r\n", 400},
      {"a NUL in the target",
       std::string("GET /api/v1/telescope/0/name\0 HTTP/1.1\r\n", 40) + kHost + "\r\n", 400},
      // Framing read two ways.
      {"Content-Length and Transfer-Encoding",
       kPutAbort + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
       400},
      {"two different Content-Lengths",
       kPutAbort + "Content-Length: 0\r\nContent-Length: 236\r\n\r\n" + kSmuggled, 400},
      {"Transfer-Encoding twice",
       kPutAbort + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"a blank before the colon", kPutAbort + "Content-Length : 236\r\n\r\n" + kSmuggled, 400},
      {"a signed Content-Length", kPutAbort + "Content-Length: +0\r\n\r\n" + kSmuggled, 400},
      {"a Content-Length past 64 bits", kPutAbort + "Content-Length: 18446744073709551617\r\n\r\n",
       400},
      {"a chunk size that is not hex", chunked + "zz\r\nab\r\n0\r\n\r\n", 400},
      {"a negative chunk size", chunked + "-1\r\nab\r\n0\r\n\r\n", 400},
      {"a chunk size past 64 bits", chunked + "10000000000000001\r\nab\r\n0\r\n\r\n", 400},
      {"a chunk longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", 400},
      // Past the limits.
      {"a target past the header limit",
       "GET /api/v1/telescope/0/name?" + std::string(20'000, 'a') + " HTTP/1.1\r\n" + kHost +
           "\r\n",
       431},
      {"fields past the header limit",
       "GET /api/v1/telescope/0/name HTTP/1.1\r\n" + kHost +
           [] {
             std::string fields;
             for (int i = 0; i < 2000; ++i) fields += "X-" + std::to_string(i) + ": a\r\n";
             return fields;
           }() +
           "\r\n",
       431},
      {"a Content-Length past the body limit", kPutAbort + "Content-Length: 17000\r\n\r\n", 413},
      {"small chunks past the body limit",
       chunked +
           [] {
             std::string chunks;
             for (int i = 0; i < 20; ++i) chunks += "400\r\n" + std::string(0x400, 'a') + "\r\n";
             return chunks;
           }() +
           "0\r\n\r\n",
       413},
      {"a chunk size line without end", chunked + "1;" + std::string(64 * 1024, 'a'), 400},
      {"a trailer without end", chunked + "0\r\nX: " + std::string(64 * 1024, 'a'), 400},
      // Bytes that are not text in the fields.
      {"a NUL in a field", kPutAbort + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"an escape in a field", kPutAbort + "X: \x1b[2J\r\n\r\n", 400},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AlpacaClient client = Client();
      const HttpReply refusal = client.Raw(c.bytes);
      ASSERT_TRUE(refusal.answered()) << refusal.error.message();
      EXPECT_EQ(refusal.status, c.status) << refusal.body;
      EXPECT_FALSE(refusal.keep_alive);
      EXPECT_TRUE(EndedByClose(client.WaitForClose())) << "an answer after the refusal";
    }
    ExpectServed();
  }
  ExpectNoCallButName();
  ExpectDescriptorsAsBefore();
}

// A Transfer-Encoding other than chunked was read as no body at all, and
// the body was then read as the next request: a proxy in front that framed
// it otherwise let a request through that it never saw.
TEST_F(AlpacaHostileInput, ATransferEncodingThatIsNotChunkedIsRefusedNotTakenForNoBody) {
  Start();
  for (const std::string coding : {"gzip", "chunked, identity", "xchunked", "identity"}) {
    SCOPED_TRACE(coding);
    AlpacaClient client = Client();
    const HttpReply refusal = client.Raw(kPutAbort + "Transfer-Encoding: " + coding + "\r\n\r\n" +
                                         std::to_string(kSmuggled.size()) + "\r\n" + kSmuggled);
    ASSERT_TRUE(refusal.answered()) << refusal.error.message();
    EXPECT_EQ(refusal.status, 400u) << refusal.body;
    EXPECT_TRUE(EndedByClose(client.WaitForClose())) << "the body was read as a request";
  }
  ExpectNoCallButName();
  ExpectServed();
}

// A chunk's size line and the trailer were kept whole until their line
// ended, with no limit: a client streaming one grew the server by all it
// sent (200 MB in 4 s) until the read time-out.
TEST_F(AlpacaHostileInput, AnEndlessChunkLineNoLongerGrowsTheServerWithoutBound) {
  Start();
  constexpr std::size_t kMostSent = 96u * 1024 * 1024;
  const std::string piece(64 * 1024, 'a');
  std::size_t sent = 0;
  {
    AlpacaClient client = Client();
    try {
      client.Write(kPutAbort + "Transfer-Encoding: chunked\r\n\r\n1;");
      for (; sent < kMostSent; sent += piece.size()) client.Write(piece);
    } catch (const boost::system::system_error&) {
      // The server refused and closed: what it should do.
    }
  }
  EXPECT_LT(sent, kMostSent) << "the server read all of it";
  EXPECT_LT(PeakGrowthKib(), 32u * 1024);
  ExpectServed();
  ExpectDescriptorsAsBefore();
}

// A client's bytes came back raw in refusals declared UTF-8 and in the
// log's lines, where an escape sequence reaches the terminal of whoever
// reads the log.
TEST_F(AlpacaHostileInput, AClientsControlCharactersAndBadUtf8ComeBackEscaped) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string form;
    unsigned status;
    std::string host = "127.0.0.1";
  };
  const std::vector<Case> cases{
      {"an escaped escape in a value", "GET", Api("name?ClientID=%1b%5b2J"), "", 400},
      {"bytes that are not UTF-8 in a value", "GET", Api("name?ClientID=%ff%fe"), "", 400},
      {"an overlong NUL in a value", "GET", Api("name?ClientTransactionID=%c0%80"), "", 400},
      {"a NUL in a value", "GET", Api("name?ClientID=1%00"), "", 400},
      {"a raw byte that is not UTF-8", "GET", Api("name?ClientID=\xff"), "", 400},
      {"a NUL in a name", "GET", Api("name?Client%00ID=1"), "", 200},
      {"bytes that are not UTF-8 in a name", "GET", Api("name?Client%ffID=1"), "", 200},
      {"a broken escape", "GET", Api("name?ClientID=%zz"), "", 400},
      {"an escape cut short", "GET", Api("name?ClientID=%4"), "", 400},
      {"a member that is not UTF-8", "GET", Api("\xff%1b"), "", 400},
      {"a management path that is not UTF-8", "GET", "/management/v1/\xff\xfe", "", 400},
      {"a page that is not UTF-8", "GET", "/setup/\xc3\x28", "", 404},
      {"a form value that is not a number", "PUT", Api("slewsettletime"),
       "SlewSettleTime=%1b%5b31m%ff", 400},
      {"a form name that is not UTF-8", "PUT", Api("slewsettletime"), "SlewSettle%ffTime=3", 400},
      {"an action named with an escape", "PUT", Api("action"),
       "Action=%1b%5b2J%ff&Parameters=", 200},
      {"a Host that is not UTF-8", "GET", Api("name"), "", 421, "\xff\xfe.example"},
  };
  Start();
  AlpacaClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> fields{{"Host", c.host}};
    if (!c.form.empty()) fields["Content-Type"] = "application/x-www-form-urlencoded";
    const HttpReply reply = client.Send(c.method, c.target, c.form, fields);
    ASSERT_TRUE(reply.answered()) << reply.error.message();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (reply.header("content-type") == "application/json") {
      boost::system::error_code error;
      boost::json::parse(reply.body, error);
      EXPECT_FALSE(error) << "not JSON: " << reply.body;
    } else {
      EXPECT_TRUE(IsPrintableUtf8(reply.body)) << reply.body;
    }
  }
  for (const std::string& line : LogLines()) EXPECT_TRUE(IsPrintableUtf8(line)) << line;
  const auto records = Records();
  EXPECT_FALSE(records.empty());
  for (const CallRecord& record : records) {
    const std::string line = FormatCallRecord(record);
    EXPECT_TRUE(IsPrintableUtf8(line)) << line;
  }
}

TEST_F(AlpacaHostileInput, SlowSendersAreCutOffAtTheReadTimeoutWhileOthersAreServed) {
  Start();
  // One peer (another loopback address) takes its whole share with senders
  // that never finish: two drip a header, two a body.
  std::vector<std::unique_ptr<AlpacaClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<AlpacaClient>(port(), "127.0.0.1", "127.0.0.2"));
    slow.back()->Write(i < 2 ? "GET /api/v1/telescope/0/name HTTP/1.1\r\nX: "
                             : kPutAbort + "Content-Length: 1000\r\n\r\nClientID=");
  }
  std::vector<bool> closed(slow.size(), false);
  const auto deadline = Clock::now() + kBound;
  for (std::size_t open = slow.size(); open > 0 && Clock::now() < deadline;) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      try {
        slow[i]->Write("1");
      } catch (const boost::system::system_error&) {
        closed[i] = true;
        --open;
      }
    }
    ExpectServed();
    std::this_thread::sleep_for(100ms);
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(closed[i]) << "slow sender " << i << " was never cut off";
  }
  slow.clear();
  ExpectDescriptorsAsBefore();
}

TEST_F(AlpacaHostileInput, IdleSocketsPastTheCapNeitherLockOthersOutNorStay) {
  // Long enough that all of them are open at once on a slow machine.
  options_.first_request_timeout = 4s;
  Start();
  // One peer opens three times its share and sends nothing: past its share
  // it is turned away at once...
  std::vector<std::unique_ptr<AlpacaClient>> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(std::make_unique<AlpacaClient>(port(), "127.0.0.1", "127.0.0.2"));
  }
  for (std::size_t i = 4; i < silent.size(); ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i));
    const HttpReply refused = silent[i]->ReadReply();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_TRUE(EndedByClose(silent[i]->WaitForClose()));
  }
  // ...another fills the rest of the cap with kept-alive connections...
  std::vector<std::unique_ptr<AlpacaClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<AlpacaClient>(port(), "127.0.0.1", "127.0.0.3"));
    EXPECT_EQ(idle.back()->Get(Api("name")).status, 200u);
  }
  // ...and a third is served all the same, in the room of the longest idle.
  ExpectServed();
  EXPECT_TRUE(EndedByClose(idle.front()->WaitForClose()));
  // The silent ones go at the first-request time-out.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i));
    EXPECT_TRUE(EndedByClose(silent[i]->WaitForClose()));
  }
  silent.clear();
  idle.clear();
  ExpectDescriptorsAsBefore();
}

TEST_F(AlpacaHostileInput, FloodsOfConnectionsAndRequestsLeaveTheServerServingAndBounded) {
  Start();
  // Connections in every way of ending, several at a time so that the peer
  // runs into its share.
  const std::string request = "GET /api/v1/telescope/0/name HTTP/1.1\r\n" + kHost + "\r\n";
  for (int round = 0; round < 25; ++round) {
    std::vector<std::unique_ptr<AlpacaClient>> batch;
    for (int i = 0; i < 8; ++i) {
      auto client = std::make_unique<AlpacaClient>(port(), "127.0.0.1", "127.0.0.2");
      try {
        switch (i % 4) {
          case 0:
            break;  // hangs up at once
          case 1:
            client->Write(request);  // and never reads the answer
            break;
          case 2:
            client->Write(request.substr(0, 20));  // and hangs up halfway
            break;
          case 3:
            client->Get(Api("canslew"));  // answered, or 503 past the share
            break;
        }
      } catch (const boost::system::system_error&) {
        // Turned away past the share before it could write.
      }
      batch.push_back(std::move(client));
    }
    if (round % 5 == 0) ExpectServed();
  }
  // One connection's flood of pipelined requests, all answered in order;
  // read a batch at a time, so that the answers never wait for room.
  {
    AlpacaClient client = Client();
    int answered = 0;
    for (int batch = 0; batch < 10; ++batch) {
      std::string pipeline;
      for (int i = 1; i <= 200; ++i) {
        pipeline += "GET /api/v1/telescope/0/canslew?ClientTransactionID=" +
                    std::to_string(batch * 200 + i) + " HTTP/1.1\r\n" + kHost + "\r\n";
      }
      client.Write(pipeline);
      for (int i = 1; i <= 200; ++i) {
        const HttpReply reply = client.ReadReply();
        ASSERT_TRUE(reply.answered()) << reply.error.message();
        ASSERT_EQ(ReadEnvelope(reply).client_transaction_id, ++answered);
      }
    }
  }
  ExpectServed();
  EXPECT_LT(PeakGrowthKib(), 64u * 1024);
  ExpectDescriptorsAsBefore();
}

TEST_F(AlpacaHostileInput, APipelineWhoseAnswersAreNeverReadEndsAtTheWriteTimeout) {
  Start();
  const std::string page = "/setup/v1/telescope/0/setup";
  ASSERT_EQ(Client().Get(page).status, 200u);
  // Requests for a page of some size, sent on and on while no answer is
  // read: the answers fill the way back, the server's write waits, and
  // past its time-out the server closes, which ends the sending too.
  std::atomic<bool> done{false};
  std::size_t sent = 0;
  constexpr std::size_t kMostSent = 64u * 1024 * 1024;
  std::thread flooder([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.bind({boost::asio::ip::make_address("127.0.0.2"), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    // Only a server that never gives up would make a write wait this long.
    const timeval guard{static_cast<time_t>(kBound.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    std::string pipeline;
    for (int i = 0; i < 100; ++i) pipeline += "GET " + page + " HTTP/1.1\r\n" + kHost + "\r\n";
    boost::system::error_code error;
    while (!error && sent < kMostSent) {
      sent += boost::asio::write(socket, boost::asio::buffer(pipeline), error);
    }
    done = true;
  });
  while (!done) {
    ExpectServed();
    std::this_thread::sleep_for(100ms);
  }
  flooder.join();
  EXPECT_LT(sent, kMostSent) << "the server read on without writing";
  ExpectServed();
  ExpectDescriptorsAsBefore();
}

}  // namespace
}  // namespace torvik::alpaca
