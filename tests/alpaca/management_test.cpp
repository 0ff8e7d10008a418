// The management API, the UniqueID kept in the profile, and the browser
// pages: what they show, that every text on them is escaped, and that a
// page of another site cannot change anything through them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/pages.hpp"
#include "alpaca/unique_id.hpp"
#include "driver/telescope.hpp"
#include "platform/profile.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Envelope;
using testing::HttpReply;
using testing::ReadEnvelope;

// Asks a running server over HTTP for its management facts and browser pages, and calls the ID and
// page-building functions directly where a reply alone could not show the rule. The three fixtures
// add nothing to ServerTest and just group the tests by subject. A test takes a client, sends
// requests and compares status, headers and body; the test of page requests from other origins
// also checks that Records() stayed empty. The test of servers starting together sends no
// requests, so it stands outside the fixtures and works on temporary files of its own.
class AlpacaManagement : public testing::ServerTest {};
class AlpacaUniqueId : public testing::ServerTest {};
class AlpacaPages : public testing::ServerTest {};

TEST_F(AlpacaManagement, AnswersInTheEnvelopeWithTheServersFacts) {
  AlpacaClient client = Client();
  const Envelope versions =
      ReadEnvelope(client.Get("/management/apiversions?ClientTransactionID=12&ClientID=3"));
  EXPECT_EQ(versions.client_transaction_id, 12);
  EXPECT_EQ(*versions.value, (boost::json::array{1}));

  const Envelope description = ReadEnvelope(client.Get("/management/v1/description"));
  EXPECT_EQ(*description.value, (boost::json::object{{"ServerName", "Torvik"},
                                                     {"Manufacturer", "The Torvik developers"},
                                                     {"ManufacturerVersion", "4.4.0"},
                                                     {"Location", "test bench"}}));

  const Envelope devices = ReadEnvelope(client.Get("/management/v1/configureddevices"));
  EXPECT_EQ(*devices.value, (boost::json::array{boost::json::object{
                                {"DeviceName", "Torvik Mount"},
                                {"DeviceType", "Telescope"},
                                {"DeviceNumber", 0},
                                {"UniqueID", "0f0e0d0c-0b0a-4908-8706-050403020100"}}}));
  // The server numbers its answers upwards, so the later answer must carry the larger number. The
  // order of the requests above matters for this check.
  EXPECT_LT(versions.server_transaction_id, description.server_transaction_id);
}

TEST_F(AlpacaManagement, OnlyGetIsAllowed) {
  AlpacaClient client = Client();
  // A known path with the wrong method is 405 with an Allow header, not the 400 or 404 of an
  // unknown path.
  const HttpReply reply = client.Put("/management/v1/description", "");
  EXPECT_EQ(reply.status, 405u);
  EXPECT_EQ(reply.header("allow"), "GET");
}

TEST_F(AlpacaUniqueId, TheUniqueIdIsMadeOnceAndKeptInTheProfile) {
  platform::Profile profile;
  const std::string first = EnsureUniqueId(profile, driver::kProgId);
  // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b, as in 0f0e0d0c-0b0a-4908-8706-050403020100. regex_match needs the whole
  // string to fit, so stray text around the ID fails too.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(GetSetting(std::string(kUniqueIdValue)), first);
  // A second profile object has nothing from the first call in its own hands, so getting the same
  // ID shows that it was stored and that an existing one is not replaced.
  platform::Profile reread;
  EXPECT_EQ(EnsureUniqueId(reread, driver::kProgId), first);
  // Another device, with a profile of its own, is another ID.
  EXPECT_NE(NewUniqueId(), first);
  EXPECT_NE(NewUniqueId(), NewUniqueId());
}

TEST(AlpacaUniqueIdOnOneFile, TwoServersStartedTogetherAdvertiseTheSameUniqueId) {
  // Each thread stands for a server starting on a new profile; each has a
  // profile object of its own on the one file, as separate processes do.
  constexpr int kServers = 8;
  constexpr int kRounds = 10;
  // The process ID keeps test runs going on at the same time out of each other's files. The
  // removal below clears what an earlier run with the same process ID may have left, since a
  // stored ID would spoil the first round.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("torvik-unique-id-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A new file for each round, because the race exists only while no ID is stored; on a reused
    // file, later rounds would merely read the first round's ID.
    const std::filesystem::path file = dir / ("profile-" + std::to_string(round) + ".toml");
    // Sized before the threads start, so that each writes an element of its own and the vector
    // never reallocates under them; no lock is needed.
    std::vector<std::string> ids(kServers);
    std::latch start(kServers);
    std::vector<std::thread> servers;
    for (int s = 0; s < kServers; ++s) {
      // s is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined within the same round.
      servers.emplace_back([&, s] {
        platform::Profile profile{platform::ProfileStore(file)};
        // The profile is built before the wait, so the eight threads are let go together straight
        // into EnsureUniqueId. Building it afterwards would spread the calls out and make a
        // collision less likely.
        start.arrive_and_wait();
        ids[static_cast<std::size_t>(s)] = EnsureUniqueId(profile, driver::kProgId);
      });
    }
    // The joins must come before ids is read, as they make the threads' writes complete and
    // visible here.
    for (auto& server : servers) server.join();
    // A set drops duplicates, so size 1 means eight equal IDs. The next check reads the file
    // afresh: a server must not advertise an ID that another one has since overwritten.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1U);
    EXPECT_EQ(platform::Profile{platform::ProfileStore(file)}.GetValue(
                  driver::kProgId, kUniqueIdValue, kSettingsKey),
              ids.front());
  }
  std::filesystem::remove_all(dir);
}

TEST_F(AlpacaPages, ThePagesShowTheServerAndTheTelescope) {
  AlpacaClient client = Client();
  const HttpReply server_page = client.Get("/setup");
  ASSERT_EQ(server_page.status, 200u);
  EXPECT_EQ(server_page.header("content-type"), "text/html; charset=utf-8");
  // This directive forbids other pages to show this one in a frame, where a user could be led to
  // click on it unknowingly.
  EXPECT_NE(server_page.header("content-security-policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_NE(server_page.body.find("/setup/v1/telescope/0/setup"), std::string::npos);
  EXPECT_NE(server_page.body.find("0f0e0d0c-0b0a-4908-8706-050403020100"), std::string::npos);

  const HttpReply device_page = client.Get("/setup/v1/telescope/0/setup");
  ASSERT_EQ(device_page.status, 200u);
  EXPECT_NE(device_page.body.find("<td>127.0.0.1</td>"), std::string::npos) << device_page.body;
  // The tags around the value pin the whole cell: "4.4.0", the version given by the management
  // API, would not match.
  EXPECT_NE(device_page.body.find("<td>4.4</td>"), std::string::npos) << device_page.body;

  const HttpReply root = client.Get("/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_NE(root.body.find("href=\"/mount/0\""), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("href=\"/setup\""), std::string::npos) << root.body;
}

TEST_F(AlpacaPages, PagesThatDoNotExistAre404AndTheirPathIsEscaped) {
  AlpacaClient client = Client();
  for (const std::string path :
       {"/setup/v1/telescope/1/setup", "/setup/v1/camera/0/setup", "/setup/v1/telescope/0",
        "/SETUP", "/setup/<script>alert(1)</script>"}) {
    const HttpReply reply = client.Get(path);
    EXPECT_EQ(reply.status, 404u) << path;
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos) << path;
  }
  // The path is shown as it was sent: the percent escapes stay undecoded, while the raw quotes and
  // the ampersand become entities.
  const HttpReply reply = client.Get("/setup/%3Cb%3E\"'&");
  EXPECT_NE(reply.body.find("%3Cb%3E&quot;&#39;&amp;"), std::string::npos) << reply.body;
}

TEST_F(AlpacaPages, EveryTextIsEscaped) {
  // The ampersand has to be escaped before, or in the same pass as, the other characters; done
  // last, it would turn &lt; into &amp;lt;.
  EXPECT_EQ(EscapeMarkup("<a href=\"x\" title='y'>&</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  ServerIdentity identity;
  identity.device_name = "<i>scope</i>";
  identity.unique_id = "\"id\"";
  identity.location = "<img src=x onerror=alert(1)>";
  DeviceSummary summary;
  summary.name = "<b>name</b>";
  summary.description = "a & b";
  summary.driver_info = "<first>\r\n<second>";
  summary.controller_address = "' onclick='x";
  summary.route_problems = {"<problem>"};
  // The texts set above carry markup of their own, so a raw marker found in a page names the text
  // that got through unescaped.
  for (const std::string& page : {ServerPage(identity, 11111, 32227), DevicePage(identity, summary),
                                  ErrorPage(403, "<t>", "<x>")}) {
    for (const std::string markup :
         {"<i>", "<b>", "<first>", "<img", "<problem>", "<t>", "<x>", "\"id\"", "' onclick"}) {
      EXPECT_EQ(page.find(markup), std::string::npos) << markup << " in\n" << page;
    }
  }
  // The line break in the driver's text becomes one <br> while the text around it is escaped. The
  // tag therefore has to be put in after escaping, or it would be escaped as well.
  EXPECT_NE(DevicePage(identity, summary).find("&lt;first&gt;<br>&lt;second&gt;"),
            std::string::npos);
}

TEST_F(AlpacaPages, ChangesThroughThePagesMustComeFromThePages) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  AlpacaClient client = Client();
  const std::string own = "127.0.0.1:" + std::to_string(port());
  // The two statuses tell how far a request got: 403 is refused for its origin, while 405 has
  // passed that check and is refused for its method. The port is part of an origin, so port 1 on
  // the same address is foreign. A request with neither Origin nor Sec-Fetch-Site counts as not
  // coming from a browser.
  const std::vector<Case> cases{
      {"another site's page", {{"Origin", "http://evil.example"}, {"Host", own}}, 403},
      {"another port of this host", {{"Origin", "http://127.0.0.1:1"}, {"Host", own}}, 403},
      {"a browser that says cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Host", own}}, 403},
      {"an opaque origin", {{"Origin", "null"}, {"Host", own}}, 403},
      {"the page itself", {{"Origin", "http://" + own}, {"Host", own}}, 405},
      {"not a browser", {{"Host", own}}, 405},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"POST", "PUT"}) {
      SCOPED_TRACE(c.name + ", " + method);
      const HttpReply reply =
          client.Send(method, "/setup/v1/telescope/0/setup", "IPAddress=10.0.0.1", c.headers);
      EXPECT_EQ(reply.status, c.status) << reply.body;
    }
  }
  EXPECT_TRUE(Records().empty()) << "a page request reached the driver";
}

TEST_F(AlpacaPages, ThePagesFilesComeFromTheWebRootAndNothingElseDoes) {
  // Set before the client is made, as the requests below depend on this root.
  options_.web_root = TORVIK_WEB_ROOT;
  AlpacaClient client = Client();
  const HttpReply css = client.Get("/assets/torvik.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.body.empty());
  EXPECT_EQ(client.Get("/assets/favicon.svg").status, 200u);
  // A climb out of the directory, written plainly and with %2e for the dots, a file name with a
  // slash after it, and the directory itself: all must be 404, with no listing and no redirect.
  for (const std::string path : {"/assets/../CMakeLists.txt", "/assets/torvik.css/",
                                 "/assets/%2e%2e/torvik.css", "/assets/"}) {
    EXPECT_EQ(client.Get(path).status, 404u) << path;
  }
}

}  // namespace
}  // namespace torvik::alpaca
