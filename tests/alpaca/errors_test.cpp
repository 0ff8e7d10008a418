// The driver's errors as Alpaca numbers: the translation table itself, the
// user's guide that lists it, and each kind of error raised for real by
// the driver on the simulator and read back over HTTP, with the driver's
// description unchanged.
#include "alpaca/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "automation/com_error.hpp"
#include "diag/error_constants.hpp"
#include "platform/objects.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;

// The digits come out in upper case with no padding, so 0x40B gives "0x40B" and 0x500 gives
// "0x500". TheUsersGuideListsEveryNumber searches the guide for exactly this spelling, so a change
// here also changes what that table must contain.
std::string Hex(std::uint32_t number) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << number;
  return text.str();
}

// The expected numbers are written as literals rather than taken from the table, so an edited row
// cannot change both sides at once.
TEST(AlpacaErrorNumbers, ReservedConditionsKeepTheirReservedNumbers) {
  struct Case {
    std::uint32_t hresult;
    std::int32_t alpaca;
  };
  // The Alpaca number is not simply the low digits of the HRESULT: 0x80040403 becomes 0x402 and
  // 0x80040404 becomes 0x407. Three different HRESULTs share 0x401.
  const std::vector<Case> cases{
      {0x80040400u, 0x400}, {0x80040401u, 0x401}, {0x80040403u, 0x402}, {0x80040404u, 0x407},
      {0x80020005u, 0x401}, {0x8002000Au, 0x401}, {0x8004040Bu, 0x40B},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlpacaErrorNumber(automation::HResult(c.hresult)), c.alpaca) << Hex(c.hresult);
  }
}

TEST(AlpacaErrorNumbers, EveryOtherErrorHasOneFixedNumberOfTheDriverRange) {
  std::set<std::int32_t> used;
  for (const ErrorMapping& mapping : ErrorTable()) {
    // Numbers below 0x500 are left out because several errors may share one of them, as 0x401
    // does; uniqueness is required only from 0x500 up.
    if (mapping.alpaca < 0x500) continue;
    EXPECT_LE(mapping.alpaca, 0xFFF) << mapping.meaning;
    // insert reports false in second when the number is already in the set, which means two rows
    // claim it.
    EXPECT_TRUE(used.insert(mapping.alpaca).second)
        << Hex(static_cast<std::uint32_t>(mapping.alpaca));
  }
  // Errors without a row, and even 0, fall through to the catch-all number.
  EXPECT_EQ(AlpacaErrorNumber(automation::kRtSubscriptOutOfRange), kOtherDriverError);
  EXPECT_EQ(AlpacaErrorNumber(automation::kDispMemberNotFound), kOtherDriverError);
  EXPECT_EQ(AlpacaErrorNumber(0), kOtherDriverError);
  // No row may own the catch-all, or that error would look the same as an unlisted one.
  EXPECT_FALSE(used.count(kOtherDriverError));
}

// A file that cannot be opened is recorded as a failure, yet the caller carries on with an empty
// string: the fatal ASSERT macros cannot be used in a function that returns a value.
std::string FileText(const char* path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A driver error without its row goes out as the catch-all number, which
// no client can tell from any other fault. The numbers are read from the
// table the driver raises them from, so a new one cannot be missed here.
TEST(AlpacaErrorNumbers, EveryDriverErrorNumberHasItsRow) {
  const std::string header = FileText(TORVIK_ERROR_CONSTANTS);
  // The looser pattern finds each Err constant by its declaration alone; the stricter one below
  // also needs a hexadecimal literal inside automation::HResult. Comparing their counts exposes a
  // constant written in another form, which the loop would otherwise skip silently.
  const std::regex declared(R"(constexpr\s+std::int32_t\s+(Err\w+)\s*=)");
  const std::regex defined(R"(constexpr\s+std::int32_t\s+(Err\w+)\s*=)"
                           R"(\s*automation::HResult\(\s*0x([0-9A-Fa-f]+)u\s*\))");
  const auto count = [&](const std::regex& pattern) {
    return std::distance(std::sregex_iterator(header.begin(), header.end(), pattern),
                         std::sregex_iterator());
  };
  ASSERT_EQ(count(defined), count(declared)) << "an Err constant this test cannot read";

  std::map<std::string, std::uint32_t> numbers;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), defined);
       it != std::sregex_iterator(); ++it) {
    // Group 2 holds the digits without their 0x prefix, hence the explicit base 16. For
    // 0x80040400u it is "80040400", a value too large for a signed 32-bit parse.
    numbers[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
  }
  // The reading agrees with what the compiler made of the same lines.
  EXPECT_EQ(numbers["ErrNotImplemented"], static_cast<std::uint32_t>(diag::ErrNotImplemented));
  // Indexing a name that was not read yields 0, so a missing constant shows up as a mismatch here.
  EXPECT_EQ(numbers["ErrShuttingDown"], static_cast<std::uint32_t>(diag::ErrShuttingDown));
  // Two patterns that both match nothing would have equal counts, so a minimum is needed to prove
  // that constants were read.
  EXPECT_GE(numbers.size(), 8u);

  for (const auto& [name, number] : numbers) {
    SCOPED_TRACE(name + " " + Hex(number));
    const auto rows = ErrorTable();
    // Exactly one row: none would send the error to the catch-all, and two would leave its number
    // ambiguous.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const ErrorMapping& row) { return row.hresult == number; }),
              1);
    // Having a row is not enough, since the row itself could carry the catch-all number.
    EXPECT_NE(AlpacaErrorNumber(automation::HResult(number)), kOtherDriverError);
  }
}

// The guide's table is what users match their client's logs against.
TEST(AlpacaErrorNumbers, TheUsersGuideListsEveryNumber) {
  std::ifstream file(TORVIK_ALPACA_GUIDE);
  ASSERT_TRUE(file) << TORVIK_ALPACA_GUIDE;
  std::ostringstream text;
  text << file.rdbuf();
  const std::string guide = text.str();
  for (const ErrorMapping& mapping : ErrorTable()) {
    // The match is literal, spaces included: 0x80040401 mapped to 0x401 must appear as "| 0x401
    // (1025) | 0x80040401 |".
    const std::string row = "| " + Hex(static_cast<std::uint32_t>(mapping.alpaca)) + " (" +
                            std::to_string(mapping.alpaca) + ") | " + Hex(mapping.hresult) + " |";
    EXPECT_NE(guide.find(row), std::string::npos) << "missing row: " << row;
  }
  const std::string other = "| " + Hex(static_cast<std::uint32_t>(kOtherDriverError)) + " (" +
                            std::to_string(kOtherDriverError) + ") | any other |";
  EXPECT_NE(guide.find(other), std::string::npos) << "missing row: " << other;
}

// The set-up lambdas reach these members through an AlpacaErrors reference. C++ refuses protected
// access of that kind from the class TEST_F derives, so they are made public here.
class AlpacaErrors : public testing::ServerTest {
 public:
  // For the cases' set-up steps.
  using ServerTest::Connect;
  using ServerTest::sim_;
};

// An empty before means no set-up, and form is sent only when method is not "GET".
struct ErrorCase {
  std::string name;
  std::function<void(AlpacaErrors&, AlpacaClient&)> before;
  std::string method;
  std::string member;
  std::string form;
  std::int32_t number;
  std::string message;  // exactly, as the driver describes it
};

TEST_F(AlpacaErrors, DriverErrorsKeepTheirDescriptionUnderTheirAlpacaNumber) {
  const auto connect = [](AlpacaErrors& test, AlpacaClient& client) { test.Connect(client); };
  // Cases with empty set-up run against a disconnected driver. ApertureArea still answers "not
  // implemented" there, while RightAscension answers "not connected".
  const std::vector<ErrorCase> cases{
      {"not implemented",
       {},
       "GET",
       "aperturearea",
       "",
       kNotImplemented,
       "Property (Get) ApertureArea" + std::string(diag::MsgNotImplemented)},
      {"not implemented, a method",
       {},
       "PUT",
       "park",
       "",
       kNotImplemented,
       "Method Park" + std::string(diag::MsgNotImplemented)},
      {"not connected",
       {},
       "GET",
       "rightascension",
       "",
       kNotConnected,
       std::string(diag::MsgNotConnected)},
      {"value not set", connect, "GET", "targetrightascension", "", kValueNotSet,
       "Property (Let) TargetRightAscension" + std::string(diag::MsgValueNotSet)},
      {"invalid value", connect, "PUT", "targetdeclination", "TargetDeclination=91", kInvalidValue,
       "Property (Let) TargetDeclination = 91" + std::string(diag::MsgInvalidValue)},
      {"a value the driver's parameter cannot hold",
       {},
       "PUT",
       "slewsettletime",
       "SlewSettleTime=40000",
       kInvalidValue,
       "Overflow in argument 1 (Value) of Telescope.SlewSettleTime"},
      {"action not implemented",
       {},
       "PUT",
       "action",
       "Action=Lights&Parameters=",
       kActionNotImplemented,
       "Action Lights is not implemented in this driver: it has no actions."},
      {"DeviceState while not connected",
       {},
       "GET",
       "devicestate",
       "",
       kNotConnected,
       "DeviceState" + std::string(diag::MsgNotConnected)},
      {"firmware too old",
       [](AlpacaErrors& test, AlpacaClient&) { test.sim_.SetFirmwareVersion("1.2B25"); }, "PUT",
       "connected", "Connected=true", kFirmwareTooOld, std::string(diag::MsgFirmwareTooOld)},
      {"a clock reply that does not read",
       [](AlpacaErrors& test, AlpacaClient&) {
         test.sim_.faults().Add(sim::Fault::Malformed("time", "gettime"));
       },
       "PUT", "connected", "Connected=true", kTypeMismatch,
       std::string(automation::RuntimeErrorText(13))},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    AlpacaClient client = Client();
    // Calling an empty std::function throws, so cases without set-up must be skipped.
    if (c.before) c.before(*this, client);
    const Envelope answer = ReadEnvelope(c.method == "GET" ? client.Get(Api(c.member))
                                                           : client.Put(Api(c.member), c.form));
    // These checks are non-fatal so that the reset below still runs after a mismatch and the next
    // case starts clean.
    EXPECT_EQ(answer.error_number, c.number);
    EXPECT_EQ(answer.error_message, c.message);
    // Each case starts disconnected, with nothing set and no faults.
    client.Put(Api("connected"), "Connected=false");
    sim_.faults().Clear();
    // Without this the clock case, which follows the old firmware one, would be refused for its
    // firmware before showing its type mismatch.
    sim_.SetFirmwareVersion("1.3");
  }
}

TEST_F(AlpacaErrors, ADriverThatCannotBeCreatedAnswersEveryCallWithItsError) {
  // The fault is in place before the first request, so creation fails from the start.
  platform::SetCreationFaults({.astro = automation::ComError(automation::HResult(0x8007007Eu),
                                                             "Torvik", "module not found")});
  AlpacaClient client = Client();
  for (const std::string member : {"name", "connected", "canslew"}) {
    const Envelope answer = ReadEnvelope(client.Get(Api(member)));
    // Clients see the driver's own number and text, not the "module not found" of the underlying
    // error.
    EXPECT_EQ(answer.error_number, kAstronomySupportMissing) << member;
    EXPECT_EQ(answer.error_message, diag::MsgAstroLibrary) << member;
  }
  // Creation is tried again at each call, so a repaired platform serves.
  platform::SetCreationFaults({});
  // The same client now succeeds, with no restart of the server; 0 means no error.
  EXPECT_EQ(ReadEnvelope(client.Get(Api("name"))).error_number, 0);
}

}  // namespace
}  // namespace torvik::alpaca
