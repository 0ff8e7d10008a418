// Creation, connection, firmware check, disconnection and termination.
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "automation/dispatch.hpp"
#include "automation/registry.hpp"
#include "diag/error_constants.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DriverConnection = DriverTest;

using driver::Telescope;

TEST_F(DriverConnection, NewObjectWithAnEmptyProfileHasTheDefaults) {
  platform::ProfileStore::SetActivePath(dir_ / "empty.toml");
  Telescope& t = Create();
  EXPECT_EQ(t.GetIPAddress(), "169.254.1.1");
  EXPECT_EQ(t.GetPollingInterval(), 5);
  EXPECT_EQ(t.GetGuideRateIndex(), 0);
  EXPECT_FALSE(t.GetConnected());
  EXPECT_EQ(t.GetResetMount(), 1);
  EXPECT_EQ(t.GetSoftErrors(), 0);
  EXPECT_FALSE(t.TraceOn());
  // Creation registers the driver, and does so again at every creation.
  EXPECT_EQ(platform::Profile().GetValue("Torvik.Telescope", ""), "Torvik Mount");
  Create();
  EXPECT_TRUE(ui_.boxes().empty());
}

TEST_F(DriverConnection, ClientCreatesTheDriverByProgIdAndConnectsByName) {
  driver::RegisterTelescopeClass();
  auto object = automation::CreateObject("torvik.TELESCOPE");
  ASSERT_NE(object, nullptr);
  automation::PutProperty(*object, "connected", automation::Variant(true));
  EXPECT_EQ(automation::GetProperty(*object, "Connected"), automation::Variant(true));
  const automation::Variant reply =
      automation::CallMethod(*object, "CommandString", {automation::Variant("version")});
  EXPECT_NE(reply.ToString().find("version=1.3"), std::string::npos) << reply.ToString();
}

struct ConnectOrderCase {
  const char* reset_mount;
  bool as_found;  // the command line joining a mount others may drive
  std::vector<std::string> commands;
};

TEST_F(DriverConnection, ConnectSendsItsRequestsInOrder) {
  const ConnectOrderCase cases[] = {
      {"1",
       false,
       {"start", "stop", "move?north=0&south=0&east=0&west=0", "setspeed?speed=3", "version",
        "getstatus"}},
      {"0", false, {"start", "setspeed?speed=3", "version", "getstatus"}},
      {"1", true, {"start", "version", "getstatus"}},
      {"0", true, {"start", "version", "getstatus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ResetMount ") + c.reset_mount + (c.as_found ? ", as found" : ""));
    SetSetting("ResetMount", c.reset_mount);
    SetSetting("GuideRate", "3");
    // A context of the row's own, as the command line makes for its mount.
    const auto context = driver::MountContext::Make(0);
    context->state().connect_as_found = c.as_found;
    const std::uint64_t before = sim_.journal().Count();
    const auto t = std::make_shared<Telescope>(context);
    t->SetConnected(true);
    EXPECT_TRUE(t->GetConnected());
    std::vector<std::string> sent = Commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    // The first status poll may read the site and clock after "getstatus".
    sent.resize(std::min(sent.size(), c.commands.size()));
    EXPECT_EQ(sent, c.commands);
    // Joining as found changes nothing that other programs read.
    EXPECT_EQ(GetSetting("ResetMount"), c.reset_mount);
    EXPECT_EQ(t->GetResetMount(), std::stoi(c.reset_mount));
  }
}

TEST_F(DriverConnection, ConnectCallsTimeBeginPeriodAndDisconnectTimeEndPeriod) {
  const auto before = platform::GetTimerPeriodCalls();
  Telescope& t = Connected();
  t.SetConnected(false);
  Telescope& never = Create();
  never.SetConnected(false);  // sends nothing, still gives the period back
  {
    auto connected = std::make_shared<Telescope>();
    connected->SetConnected(true);
  }  // termination of a connected object disconnects it
  const auto after = platform::GetTimerPeriodCalls();
  EXPECT_EQ(after.begin - before.begin, 2u);
  EXPECT_EQ(after.end - before.end, 3u);
  for (const auto& command : Commands()) EXPECT_NE(command, "") << "an empty request";
}

std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A connect whose "start" fails in any way is an error that says where the
// controller was looked for and what went wrong; it used to leave Connected
// false without a word, or take a page that was not the controller's for
// an answer and then report its missing firmware version as too old.
struct FailedStartCase {
  const char* name;
  std::optional<sim::Fault> fault;  // on the simulator; none: a closed port
  const char* what;                 // in the description
};

TEST_F(DriverConnection, ControllerThatIsDownLeavesConnectedFalseAndRaisesNotConnected) {
  SetSetting("Request Timeout", "300");
  const FailedStartCase cases[] = {
      {"refused", std::nullopt, "Connection refused"},
      {"timed out", sim::Fault::Hang("start"), "(timed out)"},
      {"closed", sim::Fault::Close("start"), "Reading the response failed"},
      {"no comment", sim::Fault::NoComment("start"), "a bad reply"},
      {"error page", sim::Fault::Status(404, "start"), "a bad reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = sim_.port();
    if (c.fault) {
      sim_.faults().Set({*c.fault});
    } else {
      port = ClosedPort();
    }
    SetSetting("Port", std::to_string(port));
    ui_.Clear();
    Telescope& t = Create();
    // The hung request ends at its time-out on the test's clock.
    if (c.fault && c.fault->kind == sim::FaultKind::Hang) {
      apartment_.Post([this] { clock_.Advance(300); });
    }
    const auto error = ErrorOf([&] { t.SetConnected(true); });
    EXPECT_EQ(error.hresult(), diag::ErrNotConnected);
    EXPECT_EQ(error.source(), "ASCOM Torvik Driver");
    const std::string prefix =
        "Property (Let) Connected failed as the telescope is not connected: the controller at "
        "127.0.0.1:" +
        std::to_string(port) + " did not answer \"start\": ";
    EXPECT_EQ(error.description().substr(0, prefix.size()), prefix) << error.description();
    EXPECT_NE(error.description().find(c.what), std::string::npos) << error.description();
    EXPECT_FALSE(t.GetConnected());
    // Nothing after "start" went out, so no firmware box either.
    EXPECT_TRUE(ui_.boxes().empty());
    sim_.faults().Set({});
  }
}

TEST_F(DriverConnection, FailedStartWithSoftErrorsShowsTheErrorAndStaysDisconnected) {
  SetSetting("SoftErrors", "1");
  SetSetting("Port", std::to_string(ClosedPort()));
  Telescope& t = Create();
  EXPECT_NO_THROW(t.SetConnected(true));
  EXPECT_FALSE(t.GetConnected());
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].text.rfind("Error (-2147220476)Property (Let) Connected", 0), 0u);
  EXPECT_NE(ui_.boxes()[0].text.find("did not answer \"start\""), std::string::npos);
}

struct FirmwareCase {
  const char* version;
  bool too_old;
};

TEST_F(DriverConnection, FirmwareIsComparedOrdinallyWithTheMinimum) {
  const FirmwareCase cases[] = {
      {"1.2B25", true},  {"1.2A99", true},  {"", true},       {"1.2B", true},
      {"1.2B26", false}, {"1.2B27", false}, {"1.2B3", false}, {"1.3", false},
  };
  for (const auto& c : cases) {
    ui_.Clear();
    sim_.SetFirmwareVersion(c.version);
    Telescope& t = Create();
    const std::uint64_t before = sim_.journal().Count();
    if (c.too_old) {
      const auto error = ErrorOf([&] { t.SetConnected(true); });
      EXPECT_EQ(error.hresult(), diag::ErrFirmwareTooOld) << c.version;
      EXPECT_EQ(error.source(), "ASCOM Torvik Driver");
      EXPECT_EQ(
          error.description(),
          "Hand controller firmware is too old to work reliably with the ASCOM Torvik driver.");
      ASSERT_EQ(ui_.boxes().size(), 1u) << c.version;
      EXPECT_EQ(ui_.boxes()[0].title, "Hand controller firmware is too old");
      EXPECT_EQ(ui_.boxes()[0].text, "Your hand controller has firmware version " +
                                         std::string(c.version) +
                                         ".\r\n\r\nThe ASCOM Torvik driver requires firmware "
                                         "version 1.2B26 or later.");
      EXPECT_EQ(ui_.boxes()[0].icon, platform::MsgBoxIcon::Error);
      // The link stays up, and the first status poll is skipped.
      EXPECT_TRUE(t.GetConnected());
      EXPECT_EQ(Commands().back(), "version");
    } else {
      EXPECT_NO_THROW(t.SetConnected(true)) << c.version;
      EXPECT_TRUE(ui_.boxes().empty()) << c.version;
      EXPECT_EQ(t.GetFirmwareVersion(), c.version);
    }
    EXPECT_GT(sim_.journal().Count(), before);
  }
}

TEST_F(DriverConnection, OldFirmwareWithSoftErrorsShowsBothBoxesAndConnects) {
  SetSetting("SoftErrors", "1");
  sim_.SetFirmwareVersion("1.2B25");
  Telescope& t = Create();
  EXPECT_NO_THROW(t.SetConnected(true));
  ASSERT_EQ(ui_.boxes().size(), 2u);
  EXPECT_EQ(ui_.boxes()[1].title, "ASCOM Torvik Driver");
  EXPECT_EQ(
      ui_.boxes()[1].text,
      "Error (-2147220400)Hand controller firmware is too old to work reliably with the ASCOM "
      "Torvik driver.");
  EXPECT_EQ(Commands().back() == "version", false) << "the status poll must follow";
}

TEST_F(DriverConnection, NotConnectedErrorHasItsTextAloneAndSoftModeSendsAnyway) {
  Telescope& t = Create();
  const auto error = ErrorOf([&] { t.CommandString("getstatus"); });
  EXPECT_EQ(error.hresult(), diag::ErrNotConnected);
  EXPECT_EQ(error.description(), " failed as the telescope is not connected.");
  EXPECT_EQ(sim_.journal().Count(), 0u);

  t.SetSoftErrors(1);
  const std::string reply = t.CommandString("getstatus");
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].text, "Error (-2147220476) failed as the telescope is not connected.");
  EXPECT_EQ(ui_.boxes()[0].icon, platform::MsgBoxIcon::None);
  EXPECT_NE(reply.find("STATE="), std::string::npos);
  EXPECT_TRUE(t.GetConnected()) << "a request that succeeds connects";
}

TEST_F(DriverConnection, ReconnectKeepsTargetsCountedAsNotSetAndTwoObjectsKeepTheirOwnLinks) {
  Telescope& first = Connected();
  Telescope& second = Create();
  EXPECT_TRUE(first.GetConnected());
  EXPECT_FALSE(second.GetConnected());
  second.SetIPAddress("10.0.0.9");
  EXPECT_EQ(first.GetIPAddress(), "127.0.0.1");
  first.SetConnected(false);
  EXPECT_FALSE(first.GetConnected());
}

struct CreationFaultCase {
  const char* what;
  platform::CreationFaults faults;
  const char* title;
  const char* text_start;
};

TEST_F(DriverConnection, CreationFailuresShowTheirBoxesAndHandTheObjectOver) {
  const automation::ComError not_found(automation::HResult(0x8007007Eu), "Platform",
                                       "The specified module could not be found.");
  const automation::ComError not_registered = automation::RuntimeError(429);
  const automation::ComError other(automation::HResult(0x80004005u), "Profile", "Unspecified");
  const CreationFaultCase cases[] = {
      {"helper missing",
       {.util = not_found},
       "Helper not found",
       "Helper.DLL was not found.\r\n\r\nYou may need to reinstall the ASCOM Platform"},
      {"helper unregistered",
       {.util = not_registered},
       "Helper not registered",
       "Helper.DLL not registered.\r\n\r\nYou may need"},
      {"helper2 missing",
       {.util2 = not_found},
       "Helper2 not found",
       "Helper2.DLL was not found.\r\n\r\nThis driver requires a minimum of ASCOM Platform "
       "version 4.0."},
      {"helper2 unregistered",
       {.util2 = not_registered},
       "Helper2 not registered",
       "Helper2.DLL not registered.\r\n\r\nThis driver requires"},
      {"profile fails",
       {.profile = other},
       "Error",
       "Error #-2147467259 was generated by Profile, \rUnspecified"},
      {"helper other error",
       {.util = automation::ComError(7, "Src", "Out of memory")},
       "Error",
       "Error # 7 was generated by Src, \rOut of memory"},
  };
  for (const auto& c : cases) {
    ui_.Clear();
    platform::SetCreationFaults(c.faults);
    Telescope& t = Create();
    ASSERT_EQ(ui_.boxes().size(), 1u) << c.what;
    EXPECT_EQ(ui_.boxes()[0].title, c.title) << c.what;
    EXPECT_EQ(ui_.boxes()[0].text.rfind(c.text_start, 0), 0u)
        << c.what << ": " << ui_.boxes()[0].text;
    EXPECT_FALSE(t.GetConnected());
  }
}

TEST_F(DriverConnection, AstronomySupportFailureFailsCreationUnlessSoftErrorsAreOn) {
  platform::SetCreationFaults(
      {.astro = automation::ComError(automation::HResult(0x8007007Eu), "Platform", "missing")});
  const auto error = ErrorOf([&] { Create(); });
  EXPECT_EQ(error.hresult(), diag::ErrAstroLibrary);
  EXPECT_EQ(error.description(), "Could not load support module ASTRO32.DLL.");
  EXPECT_TRUE(ui_.boxes().empty());

  // The switch is the process's: a creation that got as far as the
  // settings leaves it on for a later one that fails before them.
  SetSetting("SoftErrors", "1");
  platform::SetCreationFaults({});
  Create();
  platform::SetCreationFaults(
      {.astro = automation::ComError(automation::HResult(0x8007007Eu), "Platform", "missing")});
  Telescope& t = Create();
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].text, "Error (-2147220464)Could not load support module ASTRO32.DLL.");
  EXPECT_FALSE(t.GetConnected());
}

}  // namespace
}  // namespace torvik::testing

namespace torvik::testing {
namespace {

// Each request of a connect failing in turn, the way Beast's tests fail the
// n-th operation: what the client is told, what Connected reads, and that
// nothing more was sent after the failure than the Parts allow.
struct ConnectStepCase {
  const char* failing;                 // the command whose request fails
  std::optional<std::int32_t> raised;  // the error Connected=true raises
  std::vector<std::string> sent;       // the commands that reached the controller
};

TEST_F(DriverConnection, EachRequestOfAConnectFailingInTurn) {
  const std::vector<std::string> all = {"start",
                                        "stop",
                                        "move?north=0&south=0&east=0&west=0",
                                        "setspeed?speed=0",
                                        "version",
                                        "getstatus",
                                        "getplace",
                                        "gettime"};
  const auto first = [&](std::size_t n) {
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const ConnectStepCase cases[] = {
      // No controller: Connected stays false and the client is told.
      {"start", diag::ErrNotConnected, first(1)},
      // A later command finds the link down and is refused before sending.
      {"stop", diag::ErrNotConnected, first(2)},
      {"move", diag::ErrNotConnected, first(3)},
      {"setspeed", diag::ErrNotConnected, first(4)},
      // No firmware version sorts before the minimum.
      {"version", diag::ErrFirmwareTooOld, first(5)},
      // The first status poll without a reply leaves the driver disconnected.
      {"getstatus", std::nullopt, first(6)},
      {"getplace", diag::ErrNotConnected, first(7)},
      {"gettime", std::nullopt, first(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    sim_.faults().Set({sim::Fault::Close(c.failing)});
    const std::uint64_t before = sim_.journal().Count();
    Telescope& t = Create();
    std::optional<std::int32_t> raised;
    try {
      t.SetConnected(true);
    } catch (const automation::ComError& e) {
      raised = e.hresult();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_FALSE(t.GetConnected());
    std::vector<std::string> sent;
    for (const auto& e : sim_.journal().Entries()) {
      if (e.sequence > before) sent.push_back(e.command);
    }
    EXPECT_EQ(sent, c.sent);
  }
  sim_.faults().Set({});
  EXPECT_TRUE(Connected().GetConnected());
}

}  // namespace
}  // namespace torvik::testing
