// Clients that are not polite: bytes that are not HTTP, oversized headers
// and bodies, requests in pieces, pipelines, silence and slow senders, and
// more connections than the cap. None may bring the server down or keep it
// from answering the next client.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::HttpReply;
using testing::ReadEnvelope;

bool EndedByClose(const boost::system::error_code& error) {
  return error == boost::beast::http::error::end_of_stream || error == boost::asio::error::eof ||
         error == boost::asio::error::connection_reset;
}

class ImpoliteClientTest : public testing::ServerTest {
 protected:
  void ExpectStillServing() {
    AlpacaClient client = Client();
    EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
  }
};

// How requests are read: whatever the bytes and however they arrive.
class AlpacaRequestReading : public ImpoliteClientTest {};
// How connections end: HTTP/1.0, the time-outs, the cap.
class AlpacaConnections : public ImpoliteClientTest {};

TEST_F(AlpacaRequestReading, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases{
      {"a TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"no request line", "GET\r\n\r\n", 400},
      {"a bad content length",
       "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"a header without a colon", "GET /setup HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"an oversized header",
       "GET /setup HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(10'000, 'a') + "\r\n\r\n", 431},
      {"an oversized body",
       "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       413},
      {"an oversized chunked body",
       "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000\r\n" +
           std::string(0x10000, 'a') + "\r\n0\r\n\r\n",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AlpacaClient client = Client();
      const HttpReply refusal = client.Raw(c.bytes);
      ASSERT_TRUE(refusal.answered()) << refusal.error.message();
      EXPECT_EQ(refusal.status, c.status) << refusal.body;
      EXPECT_FALSE(refusal.keep_alive);
      EXPECT_TRUE(EndedByClose(client.WaitForClose()));
    }
    ExpectStillServing();
  }
}

TEST_F(AlpacaRequestReading, ARequestReadsTheSameInPiecesOfAnySize) {
  const std::string body = "SlewSettleTime=3&ClientID=1&ClientTransactionID=8";
  const std::string request =
      "PUT /api/v1/telescope/0/slewsettletime HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
      "\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const std::size_t piece : {1u, 2u, 3u, 7u, 16u, 64u, 1000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    AlpacaClient client = Client();
    for (std::size_t at = 0; at < request.size(); at += piece) {
      client.Write(std::string_view(request).substr(at, piece));
    }
    const auto answer = ReadEnvelope(client.ReadReply());
    EXPECT_EQ(answer.client_transaction_id, 8);
    EXPECT_EQ(answer.error_number, 0) << answer.error_message;
  }
}

TEST_F(AlpacaRequestReading, PipelinedRequestsAreAnsweredInOrder) {
  std::string pipeline;
  for (int id = 1; id <= 5; ++id) {
    pipeline += "GET /api/v1/telescope/0/canslew?ClientTransactionID=" + std::to_string(id) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  AlpacaClient client = Client();
  client.Write(pipeline);
  for (int id = 1; id <= 5; ++id) {
    EXPECT_EQ(ReadEnvelope(client.ReadReply()).client_transaction_id, id);
  }
}

// HEAD was answered with a body, which a client reads as the start of the
// next answer.
TEST_F(AlpacaRequestReading, HeadIsAnsweredWithTheFieldsOfGetAndNoBody) {
  AlpacaClient client = Client();
  const HttpReply get = client.Get(Api("name?ClientTransactionID=4"));
  ASSERT_EQ(get.status, 200u);
  // The HEAD, then a GET behind it on the same connection: the bytes after
  // the HEAD's fields must be the GET's answer.
  client.Write(
      "HEAD /api/v1/telescope/0/name?ClientTransactionID=4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/v1/telescope/0/name?ClientTransactionID=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\n\r\n");
  std::string bytes;
  for (boost::system::error_code error; !error;) {
    std::array<char, 4096> chunk{};
    const std::size_t got = client.ReadSome(chunk.data(), chunk.size(), error);
    bytes.append(chunk.data(), got);
  }
  const std::size_t fields_end = bytes.find("\r\n\r\n");
  ASSERT_NE(fields_end, std::string::npos) << bytes;
  const std::string head = bytes.substr(0, fields_end + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + get.header("content-length") + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(bytes.substr(head.size()).starts_with("HTTP/1.1 200 OK\r\n"))
      << "the HEAD had a body: " << bytes.substr(head.size());
  EXPECT_NE(bytes.find("\"ClientTransactionID\":5"), std::string::npos);
  EXPECT_EQ(bytes.find("\"ClientTransactionID\":4"), std::string::npos);
}

TEST_F(AlpacaRequestReading, AChunkedFormIsRead) {
  AlpacaClient client = Client();
  const HttpReply reply = client.Raw(
      "PUT /api/v1/telescope/0/abortslew HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "8\r\nClientTr\r\n10\r\nansactionID=1234\r\n0\r\n\r\n");
  EXPECT_EQ(ReadEnvelope(reply).client_transaction_id, 1234);
}

TEST_F(AlpacaConnections, AnHttp10ClientGetsItsAnswerAndTheConnectionCloses) {
  AlpacaClient client = Client();
  const HttpReply reply = client.Raw("GET /api/v1/telescope/0/name HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ReadEnvelope(reply).error_number, 0);
  EXPECT_TRUE(EndedByClose(client.WaitForClose()));
}

TEST_F(AlpacaConnections, ASlowSenderIsCutOffAtTheReadTimeout) {
  options_.read_timeout = std::chrono::milliseconds{200};
  AlpacaClient client = Client();
  // Started, never finished: the time-out runs from the first byte.
  client.Write("GET /api/v1/telescope/0/name HTTP/1.1\r\nHost: 127.0");
  const auto ending = client.WaitForClose();
  EXPECT_TRUE(EndedByClose(ending)) << ending.message();
  ExpectStillServing();
}

TEST_F(AlpacaConnections, AnIdleConnectionIsClosedAtTheIdleTimeout) {
  options_.idle_timeout = std::chrono::milliseconds{200};
  AlpacaClient client = Client();
  EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
  const auto ending = client.WaitForClose();
  EXPECT_TRUE(EndedByClose(ending)) << ending.message();
}

TEST_F(AlpacaConnections, ConnectionsOverTheCapAreTurnedAwayWith503) {
  options_.max_connections = 2;
  options_.max_connections_per_peer = 2;
  // Two connections that have not sent their first request yet: neither
  // idles between requests, so neither makes room. The listener counts
  // them in the order they came, before the third.
  AlpacaClient first = Client();
  AlpacaClient second = Client();
  AlpacaClient third = Client();
  const HttpReply refused = third.Get(Api("name"));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_TRUE(EndedByClose(third.WaitForClose()));
  // The ones inside go on being served.
  EXPECT_EQ(first.Get(Api("canslew")).status, 200u);
  EXPECT_EQ(second.Get(Api("canslew")).status, 200u);
}

TEST_F(AlpacaConnections, AtTheCapTheLongestIdleConnectionMakesRoom) {
  options_.max_connections = 2;
  options_.max_connections_per_peer = 2;
  AlpacaClient first = Client();
  AlpacaClient second = Client();
  EXPECT_EQ(first.Get(Api("name")).status, 200u);
  EXPECT_EQ(second.Get(Api("name")).status, 200u);
  // Both idle now, the first longer: it goes, the newcomer is served.
  AlpacaClient third = Client();
  EXPECT_EQ(third.Get(Api("name")).status, 200u);
  EXPECT_TRUE(EndedByClose(first.WaitForClose()));
  EXPECT_EQ(second.Get(Api("canslew")).status, 200u);
}

// 128 connections that sent nothing held every other client at 503 for as
// long as their sender liked.
TEST_F(AlpacaConnections, SilentSocketsNoLongerLockEveryoneOut) {
  options_.max_connections = 8;
  options_.first_request_timeout = std::chrono::milliseconds{300};
  // One peer (another loopback address) takes all the room it may...
  std::vector<std::unique_ptr<AlpacaClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<AlpacaClient>(port(), "127.0.0.1", "127.0.0.2"));
  }
  // ...which is half the cap: the rest of its connections are turned away,
  const HttpReply over = silent.back()->Get(Api("name"));
  EXPECT_EQ(over.status, 503u);
  // while another peer is served.
  ExpectStillServing();
  // Those that never sent a request are closed at the first-request time-out.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("silent connection " + std::to_string(i));
    EXPECT_TRUE(EndedByClose(silent[i]->WaitForClose()));
  }
  AlpacaClient again(port(), "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(again.Get(Api("name")).status, 200u) << "the peer's room was given back";
}

TEST_F(AlpacaConnections, APeerAtItsShareMakesRoomFromItsOwnIdleConnections) {
  options_.max_connections = 4;
  AlpacaClient mine = Client();
  EXPECT_EQ(mine.Get(Api("name")).status, 200u);
  AlpacaClient first(port(), "127.0.0.1", "127.0.0.3");
  AlpacaClient second(port(), "127.0.0.1", "127.0.0.3");
  EXPECT_EQ(first.Get(Api("name")).status, 200u);
  EXPECT_EQ(second.Get(Api("name")).status, 200u);
  // The peer's third connection closes its own oldest idle one, never
  // another peer's, though the cap has room.
  AlpacaClient third(port(), "127.0.0.1", "127.0.0.3");
  EXPECT_EQ(third.Get(Api("name")).status, 200u);
  EXPECT_TRUE(EndedByClose(first.WaitForClose()));
  EXPECT_EQ(mine.Get(Api("canslew")).status, 200u);
  EXPECT_EQ(second.Get(Api("canslew")).status, 200u);
}

TEST_F(AlpacaRequestReading, AClientThatHangsUpMidRequestLeavesTheServerServing) {
  for (const std::string& part :
       {std::string("GET /api/v1/tele"), std::string("PUT /api/v1/telescope/0/abortslew HTTP/1.1"
                                                     "\r\nContent-Length: 50\r\n\r\nClient")}) {
    {
      AlpacaClient client = Client();
      client.Write(part);
    }
    ExpectStillServing();
  }
}

}  // namespace
}  // namespace torvik::alpaca
