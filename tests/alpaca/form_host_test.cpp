// SetupDialog of an in-process driver on the loopback form host: the page is
// served on loopback, "opened" by a shell open that drives a plain HTTP
// client through it (as a browser's page script would), and the call
// returns once the page has Okayed or closed the dialog, or says why not.
#include "alpaca/form_host.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "automation/dispatch.hpp"
#include "diag/error_constants.hpp"
#include "driver/driver_fixture.hpp"
#include "platform/form.hpp"
#include "support/http_client.hpp"

namespace torvik::testing {
namespace {

namespace json = boost::json;

// A shell "open" that hands the page's address to a client on a thread of
// its own, while the apartment pumps inside SetupDialog.
class PageClientUi final : public platform::UserInterface {
 public:
  explicit PageClientUi(std::function<void(const std::string& url)> client)
      : client_(std::move(client)) {}
  ~PageClientUi() override { Join(); }
  platform::MsgBoxResult MessageBox(const platform::MessageBoxRequest& box) override {
    return platform::DefaultAnswer(box.buttons);
  }
  void ShellOpen(const std::string& url) override {
    opened_ = url;
    thread_ = std::thread(client_, url);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::optional<std::string>& opened() const { return opened_; }

 private:
  std::function<void(const std::string&)> client_;
  std::thread thread_;
  std::optional<std::string> opened_;
};

// What a page script does: loads the page, keeps its token, and posts
// actions as the page's own origin.
class PageClient {
 public:
  explicit PageClient(const std::string& url)
      : port_(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)))),
        path_(url.substr(url.find('/', url.rfind(':')))),
        host_("127.0.0.1:" + std::to_string(port_)),
        http_(port_) {
    const HttpReply page = http_.Send("GET", path_, {}, {{"Host", host_}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.header("content-security-policy").find("default-src 'self'"), std::string::npos);
    const std::string marker = "name=\"torvik-token\" content=\"";
    const std::size_t at = page.body.find(marker);
    if (at != std::string::npos) {
      const std::size_t start = at + marker.size();
      token_ = page.body.substr(start, page.body.find('"', start) - start);
    }
    EXPECT_FALSE(token_.empty());
  }

  HttpReply Post(json::object body, std::map<std::string, std::string> headers = {}) {
    body["token"] = token_;
    headers.emplace("Host", host_);
    headers.emplace("Origin", "http://" + host_);
    headers.emplace("Content-Type", "application/json");
    return http_.Send("POST", path_ + "/action", json::serialize(body), headers);
  }
  json::value Act(json::object body) {
    const HttpReply reply = Post(std::move(body));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200 ? reply.json() : json::value();
  }
  HttpReply Get(std::string_view target, const std::string& host) {
    return http_.Send("GET", target, {}, {{"Host", host}});
  }
  const std::string& path() const { return path_; }

 private:
  std::uint16_t port_;
  std::string path_;
  std::string host_;
  HttpClient http_;
  std::string token_;
};

class AlpacaFormHost : public RealTimeDriverTest {
 protected:
  // Runs SetupDialog on the host with `client` as the browser; the error it
  // raised, if any.
  std::optional<automation::ComError> RunDialog(
      std::function<void(const std::string&)> client,
      std::chrono::milliseconds open_limit = std::chrono::seconds(20),
      std::size_t device_number = 0) {
    PageClientUi ui(std::move(client));
    platform::ScopedUserInterface scope_ui(ui);
    alpaca::LoopbackFormHost host(alpaca::FormHostOptions{
        .web_root = TORVIK_WEB_ROOT, .open_limit = open_limit, .device_number = device_number});
    platform::ScopedFormHost scope_host(host);
    std::optional<automation::ComError> raised;
    try {
      automation::CallMethod(telescope_, "SetupDialog");
    } catch (const automation::ComError& error) {
      raised = error;
    }
    ui.Join();
    opened_ = ui.opened();
    return raised;
  }

  driver::Telescope& telescope_ = Create();
  std::optional<std::string> opened_;
};

TEST_F(AlpacaFormHost, OkayOnThePageSavesTheSettingsAndSetupDialogReturns) {
  std::optional<json::value> okayed;
  const auto raised = RunDialog([&](const std::string& url) {
    PageClient page(url);
    const json::value loaded = page.Act({{"action", "load"}});
    EXPECT_EQ(loaded.at("controls").at("lblConnectStatus").at("text").as_string(), "Unknown");
    okayed = page.Act({{"action", "click"},
                       {"control", "btnOK"},
                       {"texts", {{"lstPollSecs", "7"}}},
                       {"lists", {{"lstGuideRate", 4}}}});
  });
  EXPECT_FALSE(raised) << raised->description();
  ASSERT_TRUE(opened_);
  EXPECT_EQ(opened_->rfind("http://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(okayed);
  EXPECT_TRUE(okayed->at("closed").as_bool());
  EXPECT_EQ(GetSetting("Polling Interval"), "7");
  EXPECT_EQ(GetSetting("GuideRate"), "4");
}

TEST_F(AlpacaFormHost, TheCloseBoxReturnsAndAppliesNothing) {
  const std::string before = GetSetting("Polling Interval");
  const auto raised = RunDialog([&](const std::string& url) {
    PageClient page(url);
    page.Act({{"action", "load"}});
    const json::value closed = page.Act({{"action", "close"}, {"texts", {{"lstPollSecs", "9"}}}});
    EXPECT_TRUE(closed.at("closed").as_bool());
  });
  EXPECT_FALSE(raised) << raised->description();
  EXPECT_EQ(GetSetting("Polling Interval"), before);
}

// The page of telescope 2 is at telescope 2's path, as the server has it;
// its script posts beside it.
TEST_F(AlpacaFormHost, ThePageIsServedAtItsTelescopesPath) {
  const auto raised = RunDialog(
      [&](const std::string& url) {
        PageClient page(url);
        EXPECT_EQ(page.path(), "/setup/v1/telescope/2/setup");
        const std::string host = url.substr(7, url.find('/', 7) - 7);
        EXPECT_EQ(page.Get("/setup/v1/telescope/0/setup", host).status, 404u);
        EXPECT_EQ(page.Get("/", host).header("location"), "/setup/v1/telescope/2/setup");
        page.Act({{"action", "load"}});
        EXPECT_TRUE(page.Act({{"action", "close"}}).at("closed").as_bool());
      },
      std::chrono::seconds(20), 2);
  EXPECT_FALSE(raised) << raised->description();
}

TEST_F(AlpacaFormHost, ThePageRefusesOtherOriginsOtherHostNamesAndUnknownTokens) {
  const auto raised = RunDialog([&](const std::string& url) {
    PageClient page(url);
    page.Act({{"action", "load"}});
    const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 8) - url.rfind(':') - 1);
    struct Case {
      const char* name;
      std::map<std::string, std::string> headers;
      unsigned status;
    };
    const Case cases[] = {
        {"another origin", {{"Origin", "http://evil.example"}}, 403},
        {"another site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"a name resolved to loopback", {{"Host", "evil.example:" + port}}, 421},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(page.Post({{"action", "close"}}, c.headers).status, c.status);
    }
    EXPECT_EQ(page.Get(page.path(), "evil.example:" + port).status, 421u);
    // Nothing of the above reached the dialog: it is still open.
    page.Act({{"action", "close"}});
  });
  EXPECT_FALSE(raised) << raised->description();
}

TEST_F(AlpacaFormHost, AShellOpenThatFailsRaisesAtOnce) {
  class NoBrowser final : public platform::UserInterface {
   public:
    platform::MsgBoxResult MessageBox(const platform::MessageBoxRequest&) override {
      return platform::MsgBoxResult::Ok;
    }
    void ShellOpen(const std::string&) override {
      throw automation::ComError(automation::kRtFileNotFound, "Torvik", "no browser here");
    }
  } ui;
  platform::ScopedUserInterface scope_ui(ui);
  alpaca::LoopbackFormHost host(alpaca::FormHostOptions{.web_root = TORVIK_WEB_ROOT});
  platform::ScopedFormHost scope_host(host);
  const automation::ComError e =
      ErrorOf([&] { automation::CallMethod(telescope_, "SetupDialog"); });
  EXPECT_EQ(e.hresult(), diag::ErrNotImplemented);
  EXPECT_NE(e.description().find("no browser here"), std::string::npos) << e.description();
  EXPECT_NE(e.description().find("http://127.0.0.1:"), std::string::npos) << e.description();
}

// A browser that starts but never loads the page: the open limit ends the
// wait with an error that says so.
TEST_F(AlpacaFormHost, NoPageLoadedWithinTheOpenLimitRaises) {
  const auto raised = RunDialog([](const std::string&) {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->hresult(), diag::ErrNotImplemented);
  EXPECT_NE(raised->description().find("No browser opened the setup page"), std::string::npos)
      << raised->description();
}

// The desktop's own "open" through $BROWSER, with a program that starts and
// loads nothing.
TEST_F(AlpacaFormHost, TheDesktopShellOpenStartsBrowserAndTheOpenLimitStillHolds) {
  const char* saved = std::getenv("BROWSER");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("BROWSER", "true", 1);
  platform::DesktopUserInterface ui;
  platform::ScopedUserInterface scope_ui(ui);
  alpaca::LoopbackFormHost host(alpaca::FormHostOptions{
      .web_root = TORVIK_WEB_ROOT, .open_limit = std::chrono::milliseconds(300)});
  platform::ScopedFormHost scope_host(host);
  const automation::ComError e =
      ErrorOf([&] { automation::CallMethod(telescope_, "SetupDialog"); });
  if (saved != nullptr) {
    ::setenv("BROWSER", before.c_str(), 1);
  } else {
    ::unsetenv("BROWSER");
  }
  EXPECT_NE(e.description().find("No browser opened the setup page"), std::string::npos)
      << e.description();
}

}  // namespace
}  // namespace torvik::testing
