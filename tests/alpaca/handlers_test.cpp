// The request handler without a socket: requests built in the test, fed
// straight to Handle, with the real call gate, apartment and driver on the
// simulator behind it. What the handler decides is here (which part
// answers, with what status and error number, where the driver's table
// leaves a member unrouted, how the first call makes the driver); how
// requests arrive and leave is the socket tests' business.
#include "alpaca/handlers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alpaca/errors.hpp"
#include "automation/com_error.hpp"
#include "diag/error_constants.hpp"
#include "platform/objects.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class AlpacaHandlers : public testing::DeviceTest {
 protected:
  ~AlpacaHandlers() override {
    handler_.reset();
    gate_.reset();
    platform::SetCreationFaults({});
  }

  RequestHandler& handler() {
    if (!handler_) {
      gate_ = std::make_unique<CallGate>(apartment_);
      HandlerOptions options;
      options.identity.unique_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
      options.on_call = [this](const CallRecord& record) { Keep(record); };
      handler_ = std::make_unique<RequestHandler>(options, *gate_, device());
      handler_->SetPorts(11111, 32227);
    }
    return *handler_;
  }

  // The answer to one request, the way a session would get it.
  HttpResponse Handle(std::string_view method, std::string_view target, std::string_view form = {},
                      const std::map<std::string, std::string>& headers = {}) {
    HttpRequest request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:11111");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!form.empty()) {
      request.set(http::field::content_type, "application/x-www-form-urlencoded");
      request.body() = std::string(form);
    }
    request.prepare_payload();
    asio::io_context io;
    std::future<HttpResponse> answer =
        asio::co_spawn(io, handler().Handle(request), asio::use_future);
    io.run();
    // The apartment may still be inside the post that resumed the handler,
    // touching `io`: it must be done before `io` goes.
    gate_->WaitForCallsInFlight();
    return answer.get();
  }

 private:
  std::unique_ptr<CallGate> gate_;
  std::unique_ptr<RequestHandler> handler_;
};

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string form;
  unsigned status;
  std::optional<std::int64_t> error_number;  // for a JSON answer
  std::string allow;                         // for a 405
};

// The ErrorNumber of an answer, or nothing when it is not JSON with one.
std::optional<std::int64_t> ErrorNumberOf(const HttpResponse& response) {
  if (response[http::field::content_type] != "application/json") return std::nullopt;
  boost::system::error_code error;
  const boost::json::value json = boost::json::parse(response.body(), error);
  if (error || !json.is_object()) return std::nullopt;
  const auto* number = json.as_object().if_contains("ErrorNumber");
  if (number == nullptr || !number->is_int64()) return std::nullopt;
  return number->as_int64();
}

void ExpectAnswers(const std::vector<Case>& cases,
                   const std::function<HttpResponse(const Case&)>& handle) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.method + " " + c.target + " " + c.form);
    const HttpResponse response = handle(c);
    EXPECT_EQ(response.result_int(), c.status) << response.body();
    EXPECT_EQ(ErrorNumberOf(response), c.error_number) << response.body();
    EXPECT_EQ(response[http::field::allow], c.allow);
  }
}

std::string Api(std::string_view member) {
  return "/api/v1/telescope/0/" + std::string(member);
}

TEST_F(AlpacaHandlers, EachRequestIsAnsweredByItsPartWithItsStatusAndErrorNumber) {
  Prepare();
  const std::vector<Case> cases{
      // The device API: the driver's members, its errors, the server's own answers.
      {"a driver property", "GET", Api("name"), "", 200, 0, ""},
      {"a driver method", "PUT", Api("abortslew"), "", 200, kNotConnected, ""},
      {"a driver method Alpaca reaches with GET", "GET", Api("canmoveaxis?Axis=0"), "", 200, 0, ""},
      {"a driver property that needs the mount", "GET", Api("rightascension"), "", 200,
       kNotConnected, ""},
      {"a driver member it does not implement", "GET", Api("aperturearea"), "", 200,
       kNotImplemented, ""},
      {"a value the driver's parameter cannot hold", "PUT", Api("slewsettletime"),
       "SlewSettleTime=40000", 200, kInvalidValue, ""},
      {"the server's no actions", "GET", Api("supportedactions"), "", 200, 0, ""},
      {"the server's unknown action", "PUT", Api("action"), "Action=x&Parameters=", 200,
       kActionNotImplemented, ""},
      {"a member of interface version 4, not connected", "GET", Api("devicestate"), "", 200,
       kNotConnected, ""},
      {"a member of interface version 4 that answers at once", "GET", Api("connecting"), "", 200, 0,
       ""},
      // HEAD is answered as GET (the session leaves the body out).
      {"HEAD of a driver property", "HEAD", Api("name"), "", 200, 0, ""},
      {"HEAD of a member without GET", "HEAD", Api("abortslew"), "", 405, {}, "PUT"},
      // What the driver's table has and Alpaca does not.
      {"a driver member Alpaca has no path for", "GET", Api("ipaddress"), "", 400, {}, ""},
      {"a driver method Alpaca has no path for", "PUT", Api("pollplace"), "", 400, {}, ""},
      {"a write Alpaca defines as read-only",
       "PUT",
       Api("aperturearea"),
       "ApertureArea=1",
       405,
       {},
       "GET"},
      {"a query reached with PUT", "PUT", Api("canmoveaxis"), "Axis=0", 405, {}, "GET"},
      {"another method", "DELETE", Api("connected"), "", 405, {}, "GET, PUT"},
      {"Alpaca's Raw, checked and not forwarded", "PUT", Api("commandblind"),
       "Command=version&Raw=true", 200, kNotConnected, ""},
      {"Alpaca's Raw, missing", "PUT", Api("commandblind"), "Command=version", 400, {}, ""},
      {"a telescope that is not there", "GET", "/api/v1/telescope/1/name", "", 400, {}, ""},
      // The management API.
      {"management", "GET", "/management/v1/configureddevices", "", 200, 0, ""},
      {"management, written to", "PUT", "/management/v1/description", "", 405, {}, "GET"},
      {"management, unknown", "GET", "/management/v1/nothing", "", 400, {}, ""},
      // The pages and everything else.
      {"the server page", "GET", "/setup", "", 200, {}, ""},
      {"the telescope page", "GET", "/setup/v1/telescope/0/setup", "", 200, {}, ""},
      {"a change through the page",
       "POST",
       "/setup/v1/telescope/0/setup",
       "IPAddress=1.2.3.4",
       405,
       {},
       "GET"},
      {"another page", "GET", "/setup/v1/telescope/1/setup", "", 404, {}, ""},
      {"a file, without a web root", "GET", "/assets/torvik.css", "", 404, {}, ""},
      {"the home page", "GET", "/", "", 200, {}, ""},
      {"a panel", "GET", "/mount/0", "", 200, {}, ""},
      {"a panel the server does not have", "GET", "/mount/1", "", 404, {}, ""},
      {"a panel by a padded number", "GET", "/mount/00", "", 404, {}, ""},
      {"a panel's action without its token", "POST", "/mount/0/action", "{}", 403, {}, ""},
      {"a panel's action by GET", "GET", "/mount/0/action", "", 405, {}, "POST"},
      {"nothing", "GET", "/nothing", "", 404, {}, ""},
  };
  ExpectAnswers(cases, [this](const Case& c) { return Handle(c.method, c.target, c.form); });
  // Only the driver and device API calls were on the apartment, each recorded.
  std::size_t device_calls = 0;
  for (const Case& c : cases) {
    if (c.status == 200 && c.error_number && c.target.starts_with("/api/")) ++device_calls;
  }
  EXPECT_EQ(Records().size(), device_calls);
}

// Axis 7 and Axis 9 answered as if the axis were real: AxisRates' Axis
// never reaches the driver, which has one rate list, and was not checked.
TEST_F(AlpacaHandlers, AnAxisThatDoesNotExistIsAnInvalidValue) {
  Prepare();
  const std::vector<Case> cases{
      {"AxisRates of the primary axis", "GET", Api("axisrates?Axis=0"), "", 200, 0, ""},
      {"AxisRates of the tertiary axis", "GET", Api("axisrates?Axis=2"), "", 200, 0, ""},
      {"AxisRates of axis 3", "GET", Api("axisrates?Axis=3"), "", 200, kInvalidValue, ""},
      {"AxisRates of axis 7", "GET", Api("axisrates?Axis=7"), "", 200, kInvalidValue, ""},
      {"AxisRates of axis -1", "GET", Api("axisrates?Axis=-1"), "", 200, kInvalidValue, ""},
      {"CanMoveAxis of axis 2", "GET", Api("canmoveaxis?Axis=2"), "", 200, 0, ""},
      {"CanMoveAxis of axis 9", "GET", Api("canmoveaxis?Axis=9"), "", 200, kInvalidValue, ""},
      {"CanMoveAxis of axis -1", "GET", Api("canmoveaxis?Axis=-1"), "", 200, kInvalidValue, ""},
  };
  ExpectAnswers(cases, [this](const Case& c) { return Handle(c.method, c.target, c.form); });
  const HttpResponse refused = Handle("GET", Api("axisrates?Axis=7&ClientTransactionID=3"));
  const boost::json::value json = boost::json::parse(refused.body());
  EXPECT_EQ(json.at("ErrorMessage"),
            "Method AxisRates Axis = 7 is outside of the valid range for this Property/Method.");
  EXPECT_EQ(json.at("ClientTransactionID"), 3);
  EXPECT_FALSE(json.as_object().contains("Value"));
}

TEST_F(AlpacaHandlers, AChangeThroughThePagesFromAnotherSiteIsRefused) {
  const HttpResponse response = Handle("POST", "/setup/v1/telescope/0/setup", "IPAddress=1.2.3.4",
                                       {{"Origin", "http://evil.example"}});
  EXPECT_EQ(response.result_int(), 403u);
  EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
}

// Before any Prepare the device has no routes; the first call makes the
// driver, which brings them. (This path once crashed: GCC 12 destroyed the
// lambda handed to the gate twice when it was a temporary of the co_await.)
TEST_F(AlpacaHandlers, TheFirstCallBeforeAnyPrepareMakesTheDriverAndItsRoutes) {
  ASSERT_EQ(device().routes(), nullptr);
  const HttpResponse first = Handle("GET", Api("canslew?ClientID=4&ClientTransactionID=9"));
  ASSERT_EQ(first.result_int(), 200u) << first.body();
  EXPECT_EQ(boost::json::parse(first.body()).at("Value"), true);
  EXPECT_EQ(boost::json::parse(first.body()).at("ClientTransactionID"), 9);
  ASSERT_NE(device().routes(), nullptr);
  EXPECT_TRUE(device().routes()->problems().empty());
  EXPECT_EQ(Handle("GET", Api("canmoveaxis")).result_int(), 400u) << "the routes check parameters";
  const std::vector<CallRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "canslew");
  EXPECT_EQ(records[0].ids.client_id, 4u);
}

// With no driver object there is no member table: the server's own answers
// are still given, and every other member answers with the failure, as a
// client whose CreateObject failed reaches no member at all.
TEST_F(AlpacaHandlers, WhileTheDriverCannotBeMadeOnlyTheServersOwnAnswersAreGiven) {
  platform::SetCreationFaults({.astro = automation::ComError(automation::HResult(0x8007007Eu),
                                                             "Torvik", "module not found")});
  const std::vector<Case> cases{
      {"a driver member", "GET", Api("name"), "", 200, kAstronomySupportMissing, ""},
      {"a driver method", "PUT", Api("abortslew"), "", 200, kAstronomySupportMissing, ""},
      {"a member no table has", "GET", Api("nosuchmember"), "", 200, kAstronomySupportMissing, ""},
      {"the server's no actions", "GET", Api("supportedactions"), "", 200, 0, ""},
      {"the server's unknown action", "PUT", Api("action"), "Action=x&Parameters=", 200,
       kActionNotImplemented, ""},
      {"the server's answer, without the action's Parameters", "PUT", Api("action"), "Action=x",
       200, kActionNotImplemented, ""},
      {"the server's answer, without the Action", "PUT", Api("action"), "Parameters=", 400, {}, ""},
      {"a path that is no telescope's", "GET", "/api/v1/telescope/1/name", "", 400, {}, ""},
      {"a client ID that is no number", "GET", Api("name?ClientID=abc"), "", 400, {}, ""},
  };
  ExpectAnswers(cases, [this](const Case& c) { return Handle(c.method, c.target, c.form); });
  EXPECT_EQ(device().routes(), nullptr);
  const HttpResponse failed = Handle("GET", Api("name?ClientTransactionID=5"));
  const boost::json::value json = boost::json::parse(failed.body());
  EXPECT_EQ(json.at("ErrorMessage"), boost::json::value(diag::MsgAstroLibrary));
  EXPECT_EQ(json.at("ClientTransactionID"), 5);
  EXPECT_GE(json.at("ServerTransactionID").as_int64(), 1);

  // A repaired platform serves, with the driver's routes from then on.
  platform::SetCreationFaults({});
  EXPECT_EQ(ErrorNumberOf(Handle("GET", Api("name"))), 0);
  EXPECT_EQ(Handle("GET", Api("nosuchmember")).result_int(), 400u);
}

}  // namespace
}  // namespace torvik::alpaca
