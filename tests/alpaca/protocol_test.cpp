// The protocol over real HTTP: the envelope and its transaction numbers,
// values in the types Alpaca clients expect, the casing rules for
// parameter names, and every request the server must refuse with 400.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::HttpReply;
using testing::ReadEnvelope;

// Sends well-formed and malformed requests to a running server and checks both layers of the
// answer: the HTTP status, and inside a 200 the JSON envelope with its transaction numbers, error
// and value. A request that cannot be understood is answered 400 in plain text and must leave no
// call record, whereas one the driver turns down still gets an envelope with an error number. Most
// tests walk a table of cases through one client, using SCOPED_TRACE or a message to name the case
// that failed. Where the effect on the controller matters, the simulator's journal is read, and
// the call log is checked through Records().
class AlpacaEnvelope : public testing::ServerTest {};
class AlpacaAnswerValues : public testing::ServerTest {};
class AlpacaParameters : public testing::ServerTest {};
class AlpacaRefusals : public testing::ServerTest {};

TEST_F(AlpacaEnvelope, AnAnswerIsTheEnvelopeWithExactlyItsKeys) {
  AlpacaClient client = Client();
  const HttpReply reply = client.Get(Api("name?ClientID=5&ClientTransactionID=77"));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // Kept in a variable of its own because as_object() returns a reference into it, which the loop
  // below still uses.
  const boost::json::value json = reply.json();
  const boost::json::object& object = json.as_object();
  std::set<std::string> keys;
  for (const auto& entry : object) keys.insert(std::string(entry.key()));
  // Comparing whole sets catches an extra key as well as a missing one, and leaves the order of
  // the keys free.
  EXPECT_EQ(keys, (std::set<std::string>{"ClientTransactionID", "ServerTransactionID",
                                         "ErrorNumber", "ErrorMessage", "Value"}));
  const Envelope answer = ReadEnvelope(reply);
  EXPECT_EQ(answer.client_transaction_id, 77);
  EXPECT_GE(answer.server_transaction_id, 1);
  EXPECT_EQ(answer.error_number, 0);
  EXPECT_EQ(answer.error_message, "");
  EXPECT_EQ(*answer.value, boost::json::value("Torvik"));
}

TEST_F(AlpacaEnvelope, MethodsAnswerWithoutAValueAndErrorsWithoutOne) {
  AlpacaClient client = Client();
  // Value has to be absent, not null, when there is nothing to return. The failing read still
  // comes in an envelope, with its error number set.
  const HttpReply method = client.Put(Api("abortslew"), "ClientTransactionID=3");
  EXPECT_FALSE(method.json().as_object().contains("Value"));
  const HttpReply failure = client.Get(Api("rightascension"));  // not connected
  EXPECT_FALSE(failure.json().as_object().contains("Value"));
  EXPECT_NE(ReadEnvelope(failure).error_number, 0);
}

TEST_F(AlpacaEnvelope, EveryResponseHasANewServerTransactionIdAndEchoesTheClients) {
  AlpacaClient client = Client();
  std::vector<std::int64_t> ids;
  // The two remainders mix the cases: requests 0 and 3 send no ID and must get 0 back, the others
  // send 101, 102, 104 and 105, and even ones go to the device while odd ones go to the management
  // API. Both APIs are thus tried with and without an ID.
  for (int i = 0; i < 6; ++i) {
    const std::string query = i % 3 == 0 ? "" : "?ClientTransactionID=" + std::to_string(100 + i);
    const std::string target =
        i % 2 == 0 ? Api("canslew" + query) : "/management/apiversions" + query;
    const Envelope answer = ReadEnvelope(client.Get(target));
    EXPECT_EQ(answer.client_transaction_id, i % 3 == 0 ? 0 : 100 + i) << target;
    ids.push_back(answer.server_transaction_id);
  }
  // Strictly greater, across both APIs: they have to draw on one counter, since two separate ones
  // would repeat numbers here.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  EXPECT_GE(ids.front(), 1);
}

TEST_F(AlpacaAnswerValues, ValuesComeInTheTypesAlpacaClientsExpect) {
  struct Case {
    std::string target;
    boost::json::value expected;
  };
  // The driver gives IsPulseGuiding, EquatorialSystem and InterfaceVersion
  // as text, TrackingRates as a collection and AxisRates as Nothing.
  const std::vector<Case> cases{
      {"interfaceversion", kAlpacaInterfaceVersion},  // the device's, not the driver's 2
      {"equatorialsystem", 1},
      {"ispulseguiding", false},
      {"alignmentmode", 2},
      {"trackingrates", boost::json::array{0}},
      {"axisrates?Axis=0", boost::json::array{}},
      {"supportedactions", boost::json::array{}},
      {"canmoveaxis?Axis=1", false},
      {"canslew", true},
      {"doesrefraction", false},
      {"description", "Torvik Mount"},
      {"driverversion", "4.4"},
      {"connected", false},
      {"slewsettletime", 5},
  };
  AlpacaClient client = Client();
  for (const Case& c : cases) {
    const Envelope answer = ReadEnvelope(client.Get(Api(c.target)));
    EXPECT_EQ(answer.error_number, 0) << c.target << ": " << answer.error_message;
    // Stops before the dereference below, which needs a value to be there.
    ASSERT_TRUE(answer.value) << c.target;
    EXPECT_EQ(*answer.value, c.expected) << c.target;
  }
}

TEST_F(AlpacaAnswerValues, ConnectedValuesAreNumbersBooleansAndIsoDates) {
  AlpacaClient client = Client();
  Connect(client);
  for (const std::string member :
       {"rightascension", "declination", "altitude", "azimuth", "siderealtime", "sitelatitude",
        "sitelongitude", "guideratedeclination"}) {
    const Envelope answer = ReadEnvelope(client.Get(Api(member)));
    EXPECT_EQ(answer.error_number, 0) << member << ": " << answer.error_message;
    ASSERT_TRUE(answer.value) << member;
    // A number written without a fraction is parsed as an integer, so a reading that happens to be
    // whole is just as valid as a double.
    EXPECT_TRUE(answer.value->is_double() || answer.value->is_int64()) << member;
  }
  for (const std::string member : {"slewing", "athome", "atpark", "tracking"}) {
    const Envelope answer = ReadEnvelope(client.Get(Api(member)));
    EXPECT_EQ(answer.error_number, 0) << member << ": " << answer.error_message;
    ASSERT_TRUE(answer.value) << member;
    EXPECT_TRUE(answer.value->is_bool()) << member;
  }
  const Envelope date = ReadEnvelope(client.Get(Api("utcdate")));
  ASSERT_TRUE(date.value && date.value->is_string());
  // Exactly seven digits of fraction and a closing Z, as in 2026-03-04T17:45:31.1234567Z; a date
  // without a fraction or with an offset does not match.
  EXPECT_TRUE(std::regex_match(std::string(date.value->get_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)")))
      << date.value->get_string();
}

TEST_F(AlpacaAnswerValues, UTCDateIsWrittenFromIsoText) {
  AlpacaClient client = Client();
  Connect(client);
  // The colons are sent as %3A, as form encoding has it.
  const Envelope answer =
      ReadEnvelope(client.Put(Api("utcdate"), "UTCDate=2026-03-04T17%3A45%3A31.1234567Z"));
  ASSERT_EQ(answer.error_number, 0) << answer.error_message;
  // The simulated controller keeps local time, 9 hours east of UTC.
  std::vector<std::string> sent;
  // The journal also holds what connecting sent, so it is filtered. Expecting exactly one entry
  // shows that the write is sent once and that connecting sets no time.
  for (const auto& entry : sim_.journal().Entries()) {
    if (entry.command.starts_with("settime")) sent.push_back(entry.command);
  }
  // 17:45:31 UTC plus 9 hours is 02:45:31 on the next day, hence 03+05 for a date given as 4
  // March. The fraction of a second is dropped.
  EXPECT_EQ(sent, std::vector<std::string>{"settime?time2026+03+05+02+45+31"});
}

// One request and what must come of it. For GET the parameters go into the query, for PUT into the
// form body; echoed is not looked at unless status is 200.
struct NameCase {
  std::string name;
  std::string method;
  std::string member;
  std::string parameters;
  unsigned status;
  std::int64_t echoed;  // ClientTransactionID in the answer, when 200
};

TEST_F(AlpacaParameters, QueryNamesAreTakenInAnyCasingFormNamesOnlyAsDocumented) {
  // A mis-cased form name is treated as if it were not there. That is an error for a required
  // value, gives 0 for the transaction ID, and makes even clientid=abc harmless, although
  // ClientID=abc would be refused. The last case puts its parameter behind the member name, so
  // that it lands in the query of a PUT with an empty form.
  const std::vector<NameCase> cases{
      {"query names in lower case", "GET", "canmoveaxis", "axis=0&clienttransactionid=4", 200, 4},
      {"query names in upper case", "GET", "canmoveaxis", "AXIS=0&CLIENTID=2&CLIENTTRANSACTIONID=5",
       200, 5},
      {"documented form names", "PUT", "targetrightascension",
       "TargetRightAscension=5&ClientID=2&ClientTransactionID=9", 200, 9},
      {"a mis-cased form value is missing", "PUT", "targetrightascension",
       "targetrightascension=5&ClientTransactionID=9", 400, 0},
      {"a mis-cased form ClientTransactionID is absent", "PUT", "targetrightascension",
       "TargetRightAscension=5&clienttransactionid=9", 200, 0},
      {"a mis-cased form ClientID is ignored, whatever it holds", "PUT", "targetrightascension",
       "TargetRightAscension=5&clientid=abc&ClientTransactionID=6", 200, 6},
      {"form parameters in the query do not count", "PUT",
       "targetrightascension?TargetRightAscension=5", "", 400, 0},
  };
  AlpacaClient client = Client();
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = c.method == "GET" ? client.Get(Api(c.member + "?" + c.parameters))
                                              : client.Put(Api(c.member), c.parameters);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    // A 400 is plain text and has no envelope to read.
    if (c.status == 200) {
      EXPECT_EQ(ReadEnvelope(reply).client_transaction_id, c.echoed);
    }
  }
}

// target is the full path with its query. form is the body of a PUT and is not sent with a GET.
struct RefusalCase {
  std::string method;
  std::string target;
  std::string form;
};

TEST_F(AlpacaRefusals, RequestsThatCannotBeUnderstoodGet400WithAText) {
  // Some cases look valid at first sight. 2147483648 is one more than a signed 32-bit integer
  // holds, 30 February is well formed but no day, and in form encoding + is a space, so "true+"
  // ends in a blank and the first date has a space where the T belongs.
  std::vector<RefusalCase> cases{
      // Paths.
      {"GET", "/api/v1/Telescope/0/canslew", ""},
      {"GET", "/api/v1/telescope/0/CanSlew", ""},
      {"GET", "/API/v1/telescope/0/canslew", ""},
      {"GET", "/api/V1/telescope/0/canslew", ""},
      {"GET", "/api/v2/telescope/0/canslew", ""},
      {"GET", "/api/v1/camera/0/name", ""},
      {"GET", "/api/v1/telescope/1/name", ""},
      {"GET", "/api/v1/telescope/00/name", ""},
      {"GET", "/api/v1/telescope/-1/name", ""},
      {"GET", "/api/v1/telescope/x/name", ""},
      {"GET", "/api/v1/telescope/0", ""},
      {"GET", "/api/v1/telescope/0/", ""},
      {"GET", "/api/v1/telescope/0/name/", ""},
      {"GET", "/api/v1/telescope/0/nosuchmember", ""},
      {"GET", "/api/v1/telescope/0/setupdialog", ""},
      {"GET", "/management/V1/description", ""},
      {"GET", "/management/v1/nothing", ""},
      // Missing parameters.
      {"GET", Api("canmoveaxis"), ""},
      {"GET", Api("destinationsideofpier?RightAscension=1"), ""},
      {"PUT", Api("slewtocoordinates"), "RightAscension=1"},
      {"PUT", Api("pulseguide"), "Direction=0"},
      {"PUT", Api("commandblind"), "Command=getstatus"},
      {"PUT", Api("connected"), ""},
      // Numbers that do not parse are refused, not guessed at.
      {"GET", Api("canmoveaxis?Axis=abc"), ""},
      {"GET", Api("canmoveaxis?Axis=1.0"), ""},
      {"GET", Api("canmoveaxis?Axis=2147483648"), ""},
      {"PUT", Api("pulseguide"), "Direction=0&Duration=1.5"},
      {"PUT", Api("pulseguide"), "Direction=0&Duration="},
      // Booleans are true or false, in any casing, and nothing else.
      {"PUT", Api("doesrefraction"), "DoesRefraction=1"},
      {"PUT", Api("doesrefraction"), "DoesRefraction="},
      {"PUT", Api("doesrefraction"), "DoesRefraction=yes"},
      {"PUT", Api("doesrefraction"), "DoesRefraction=true+"},
      {"PUT", Api("commandblind"), "Command=getstatus&Raw=0"},
      // Dates are ISO 8601 in UTC.
      {"PUT", Api("utcdate"), "UTCDate=2026-03-04+17%3A45%3A31"},
      {"PUT", Api("utcdate"), "UTCDate=2026-02-30T17%3A45%3A31Z"},
      {"PUT", Api("utcdate"), "UTCDate=0050-01-01T00%3A00%3A00Z"},
      // Escapes that are not escapes.
      {"GET", Api("name?ClientID=%zz"), ""},
      {"PUT", Api("targetrightascension"), "TargetRightAscension=%4"},
  };
  // Common C parsing functions take several of these, such as nan, inf, 0x10 and a leading blank,
  // or stop quietly at the h of 5h. The server's parser must be stricter than they are. 1e999 is a
  // proper number but too large for a double.
  for (const std::string number : {"abc", "NaN", "nan", "inf", "-Infinity", "1e999", "", " 5", "5 ",
                                   "0x10", "1,5", "--1", "+-1", "5h"}) {
    cases.push_back({"PUT", Api("targetrightascension"), "TargetRightAscension=" + number});
  }
  // Client IDs: present but empty, blank, negative, not a number or too big.
  for (const std::string id : {"", "+", "%20", "-1", "abc", "1.0", "4294967296", "+5"}) {
    for (const std::string name : {"ClientID", "ClientTransactionID"}) {
      cases.push_back({"GET", Api("canslew?" + name + "=" + id), ""});
      cases.push_back({"PUT", Api("abortslew"), name + "=" + id});
      cases.push_back({"GET", "/management/apiversions?" + name + "=" + id, ""});
    }
  }
  AlpacaClient client = Client();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.form);
    const HttpReply reply = c.method == "GET" ? client.Get(c.target) : client.Put(c.target, c.form);
    // Tells a connection that broke off from an answer with the wrong status.
    ASSERT_TRUE(reply.answered()) << reply.error.message();
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    // More than one character, so that a lone line end does not pass for an explanation.
    EXPECT_GT(reply.body.size(), 1u);
  }
  // Refusal has to come before the driver is called: a half-understood request must not move the
  // mount.
  EXPECT_TRUE(Records().empty()) << "a refused request reached the driver";
}

TEST_F(AlpacaParameters, ValuesAtTheEdgesOfTheirTypesAreTaken) {
  struct Case {
    std::string method;
    std::string target;
    std::string form;
  };
  // The counterparts of the refusals: 4294967295 is the largest client ID and -2147483648 the
  // smallest 32-bit integer. %2B5 is a real plus sign, unlike a bare +5. An empty Command is taken
  // because it is text, where an empty number or boolean is refused.
  const std::vector<Case> cases{
      {"GET", Api("canslew?ClientID=0&ClientTransactionID=4294967295"), ""},
      {"GET", Api("canslew?ClientID=4294967295"), ""},
      {"PUT", Api("doesrefraction"), "DoesRefraction=TRUE"},
      {"PUT", Api("doesrefraction"), "DoesRefraction=fAlSe"},
      {"PUT", Api("commandblind"), "Command=&Raw=True"},
      {"PUT", Api("targetrightascension"), "TargetRightAscension=%2B5"},
      {"PUT", Api("targetrightascension"), "TargetRightAscension=1E1"},
      {"PUT", Api("targetdeclination"), "TargetDeclination=-4.5e-3"},
      {"GET", Api("destinationsideofpier?RightAscension=23.9999999999&Declination=-90"), ""},
      {"PUT", Api("pulseguide"), "Direction=0&Duration=-2147483648"},
  };
  AlpacaClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.form);
    const HttpReply reply = c.method == "GET" ? client.Get(c.target) : client.Put(c.target, c.form);
    // The error number is not looked at: this shows that the values were understood, not that the
    // driver accepted them.
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }
}

TEST_F(AlpacaRefusals, OtherMethodsGet405WithTheMethodsAllowed) {
  struct Case {
    std::string method;
    std::string member;
    std::string allow;
  };
  // The allowed methods depend on the member: connected can be read and written, the others just
  // one of the two. The header is compared as a whole, so the order and spacing of "GET, PUT"
  // count.
  const std::vector<Case> cases{
      {"GET", "abortslew", "PUT"},
      {"PUT", "name", "GET"},
      {"POST", "connected", "GET, PUT"},
      {"DELETE", "rightascension", "GET"},
  };
  AlpacaClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.member);
    const HttpReply reply = client.Send(c.method, Api(c.member));
    EXPECT_EQ(reply.status, 405u) << reply.body;
    EXPECT_EQ(reply.header("allow"), c.allow);
  }
}

TEST_F(AlpacaEnvelope, EachCallIsLoggedWithItsClientAndBothTransactionIds) {
  AlpacaClient client = Client();
  // 30 is a well-formed number but beyond the 24 hours of right ascension, so the call reaches the
  // driver and fails there. That gives the log line an error number to show.
  const Envelope answer = ReadEnvelope(client.Put(
      Api("targetrightascension"), "TargetRightAscension=30&ClientID=42&ClientTransactionID=7"));
  const std::vector<CallRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ids.client_id, 42u);
  EXPECT_EQ(records[0].ids.transaction_id, 7u);
  // The envelope holds the number as a signed 64-bit integer and the record as an unsigned 32-bit
  // one, hence the cast.
  EXPECT_EQ(records[0].server_transaction_id,
            static_cast<std::uint32_t>(answer.server_transaction_id));
  const std::string line = FormatCallRecord(records[0]);
  // Just the start is compared, up to the blank after 1025, which leaves the wording of the error
  // text free to change.
  EXPECT_TRUE(line.starts_with("PUT targetrightascension client 42 transaction 7 server " +
                               std::to_string(answer.server_transaction_id) + ": 1025 "))
      << line;
}

}  // namespace
}  // namespace torvik::alpaca
