// Discovery on loopback, on ephemeral ports: the discovery datagram gets
// {"AlpacaPort": N} back, unicast, N being the server's HTTP port; other
// datagrams get nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A client's socket; each receive gives up at the hang guard.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(const udp::endpoint& server)
      : server_(server), socket_(io_, udp::endpoint(server.address(), 0)) {}

  void Send(std::string_view datagram) { socket_.send_to(asio::buffer(datagram), server_); }

  std::optional<std::string> Receive() {
    std::array<char, 512> buffer{};
    std::optional<std::string> received;
    udp::endpoint from;
    asio::steady_timer guard(io_, testing::kHangGuard);
    socket_.async_receive_from(asio::buffer(buffer), from,
                               [&](const boost::system::error_code& error, std::size_t size) {
                                 guard.cancel();
                                 if (!error) received = std::string(buffer.data(), size);
                               });
    guard.async_wait([&](const boost::system::error_code& error) {
      if (!error) socket_.cancel();
    });
    io_.restart();
    io_.run();
    if (received) {
      EXPECT_EQ(from, server_) << "the answer did not come from the server's socket";
    }
    return received;
  }

  std::size_t Waiting() { return socket_.available(); }

 private:
  udp::endpoint server_;
  asio::io_context io_;
  udp::socket socket_;
};

class AlpacaDiscovery : public testing::ServerTest {
 protected:
  AlpacaDiscovery() {
    DiscoveryOptions discovery;
    discovery.ipv4_address = "127.0.0.1";
    discovery.ipv6_address = "::1";
    discovery.port = 0;
    options_.discovery = discovery;
  }

  void ExpectAnswers(const udp::endpoint& server) {
    DiscoveryClient client(server);
    // Datagrams that are not the discovery message, then the message:
    // the answers come back in order, so the one answer that arrives is
    // the message's, and nothing else waits behind it.
    for (const std::string other :
         {"alpacadiscovery", "alpacadiscovery2", "ALPACADISCOVERY1", "hello", ""}) {
      client.Send(other);
    }
    client.Send(std::string(kDiscoveryMessage) + std::string(48, '\0'));
    const auto answer = client.Receive();
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(boost::json::parse(*answer),
              (boost::json::object{{"AlpacaPort", static_cast<int>(port())}}))
        << *answer;
    client.Send(kDiscoveryMessage);
    EXPECT_TRUE(client.Receive());
    EXPECT_EQ(client.Waiting(), 0u) << "a datagram that is not the message was answered";
  }
};

TEST_F(AlpacaDiscovery, TheMessageIsAnsweredWithTheHttpPortOverIpv4) {
  ExpectAnswers({asio::ip::make_address("127.0.0.1"), *server().discovery_port()});
}

TEST_F(AlpacaDiscovery, TheMessageIsAnsweredWithTheHttpPortOverIpv6) {
  const auto v6 = server().discovery_ipv6_port();
  if (!v6) GTEST_SKIP() << "this host has no IPv6 loopback";
  ExpectAnswers({asio::ip::make_address("::1"), *v6});
}

TEST_F(AlpacaDiscovery, TheAnsweringAddressesServeTheApi) {
  // What a client does next: the answer's port at the answering address.
  DiscoveryClient discovery({asio::ip::make_address("127.0.0.1"), *server().discovery_port()});
  discovery.Send(kDiscoveryMessage);
  const auto answer = discovery.Receive();
  ASSERT_TRUE(answer);
  const auto alpaca_port = boost::json::parse(*answer).at("AlpacaPort").as_int64();
  testing::AlpacaClient client(static_cast<std::uint16_t>(alpaca_port));
  const auto devices = testing::ReadEnvelope(client.Get("/management/v1/configureddevices"));
  EXPECT_EQ(devices.value->at(0).at("DeviceType"), "Telescope");
}

}  // namespace
}  // namespace torvik::alpaca
