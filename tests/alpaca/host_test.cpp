// Which names the server answers under. A web page in the user's browser
// could reach the server through a name of its own site that resolves to
// this machine (DNS rebinding) and slew the mount; the Host field names
// what the browser resolved, so everything but this server's own names,
// its IP addresses and the names the user allows is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "alpaca/handlers.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::HttpReply;
using testing::ReadEnvelope;

std::string OwnHostName() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

TEST(AlpacaHostNames, IpLiteralsAndOwnNamesPassAndOtherNamesDoNot) {
  struct Case {
    std::string host;
    bool own;
  };
  const std::vector<std::string> names{"localhost", "observatory.lan"};
  const std::vector<Case> cases{
      {"127.0.0.1", true},
      {"127.0.0.1:11111", true},
      {"192.168.1.20:8080", true},
      {"[::1]", true},
      {"[::1]:11111", true},
      {"[fe80::1%25eth0]:11111", true},
      {"localhost", true},
      {"LocalHost:11111", true},
      {"localhost.", true},
      {"observatory.lan:11111", true},
      {"OBSERVATORY.LAN.", true},
      {"evil.example", false},
      {"evil.example:11111", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"observatory", false},
      // Forms the resolver reads as addresses are names here.
      {"2130706433", false},
      {"0x7f.1", false},
      {"127.1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:port", false},
      {"localhost:abc", false},
      {"localhost:123456", false},
      {":11111", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    EXPECT_EQ(IsOwnHost(c.host, names), c.own);
  }
}

TEST(AlpacaHostNames, TheMachinesOwnNameIsAmongItsNames) {
  const std::vector<std::string> names = MachineHostNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), OwnHostName());
}

class AlpacaDnsRebinding : public testing::ServerTest {};

// A page of another site slewed the mount through a name that resolved to
// 127.0.0.1: the Host field was never checked.
TEST_F(AlpacaDnsRebinding, ARequestUnderAnotherSitesNameIsRefused) {
  AlpacaClient client = Client();
  for (const std::string method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    const HttpReply reply =
        client.Send(method, Api(method == "GET" ? "name" : "abortslew"), "",
                    {{"Host", "rebind.evil.example:" + std::to_string(port())}});
    EXPECT_EQ(reply.status, 421u);
    EXPECT_EQ(reply.body,
              "'rebind.evil.example' is not a name of this server; to serve under that name, start "
              "it with --allow-host rebind.evil.example\n");
  }
  for (const std::string path :
       {"/setup", "/setup/v1/telescope/0/setup", "/management/v1/configureddevices"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client.Send("GET", path, "", {{"Host", "rebind.evil.example"}}).status, 421u);
  }
  EXPECT_TRUE(Records().empty()) << "a refused request reached the driver";
  // The same connection goes on for its own names.
  EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
}

TEST_F(AlpacaDnsRebinding, OwnNamesAndAllowedNamesAreServed) {
  options_.allowed_hosts = {"Observatory.lan"};
  AlpacaClient client = Client();
  const std::string with_port = ":" + std::to_string(port());
  for (const std::string& host : std::vector<std::string>{
           "localhost" + with_port, OwnHostName() + with_port, "observatory.lan" + with_port,
           "observatory.lan", "[::1]" + with_port, "10.1.2.3"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ReadEnvelope(client.Send("GET", Api("name"), "", {{"Host", host}})).error_number, 0);
  }
}

TEST_F(AlpacaDnsRebinding, ARequestWithoutOneHostFieldIsRefusedUnlessHttp10) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 without Host", "GET /api/v1/telescope/0/name HTTP/1.1\r\n\r\n", 400},
      {"two Host fields",
       "GET /api/v1/telescope/0/name HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       400},
      {"two equal Host fields",
       "GET /api/v1/telescope/0/name HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", 400},
      {"an empty Host", "GET /api/v1/telescope/0/name HTTP/1.1\r\nHost:\r\n\r\n", 421},
      {"HTTP/1.0 without Host",
       "GET /api/v1/telescope/0/name HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
      {"HTTP/1.0 with another site's Host",
       "GET /api/v1/telescope/0/name HTTP/1.0\r\nHost: evil.example\r\n"
       "Connection: keep-alive\r\n\r\n",
       421},
  };
  AlpacaClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = client.Raw(c.bytes);
    ASSERT_TRUE(reply.answered()) << reply.error.message();
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  EXPECT_EQ(Records().size(), 1u) << "only the HTTP/1.0 call went to the driver";
}

}  // namespace
}  // namespace torvik::alpaca
