// One server, three telescopes: each device number reaches its own driver
// object and its own controller, its own connection holders and its own
// setup and log pages, and nothing of one is read for another.
//
// The three controllers are three simulators on 127.0.0.1, .2 and .3; each
// device makes its driver objects in a mount context of its own, whose
// profile section points at its controller, as `torvik serve` does.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "alpaca/errors.hpp"
#include "alpaca/protocol.hpp"
#include "alpaca/server.hpp"
#include "alpaca/setup_pages.hpp"
#include "automation/dispatch.hpp"
#include "automation/registry.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "driver/setup/setup_session.hpp"
#include "driver/telescope.hpp"
#include "platform/apartment.hpp"
#include "platform/profile_store.hpp"
#include "platform/user_interface.hpp"
#include "server_fixture.hpp"
#include "sim/simulator.hpp"
#include "support/test_profile.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::HttpReply;
using testing::ReadEnvelope;
using testing::SetupPageSession;

// Three simulated controllers, three driver devices and one HTTP server are put together by the
// fixture, which gives each device a profile section naming its controller's address. Tests send
// requests to the server and compare the answers with kPlaces, and the commands that arrived with
// the simulators' journals, so a request that took the wrong route shows at either end. Connection
// holders and trace flags belong to the apartment thread and are read through OnApartment, while
// call records are shared under a mutex. The last two tests do without the fixture and exercise
// device number parsing and the server's constructor checks directly.
constexpr std::size_t kMounts = 3;

// Where each simulated mount points and stands, so that an answer read for
// the wrong telescope shows.
struct MountPlace {
  double ra_hours;
  double dec_degrees;
  std::string latitude;  // as the controller has it
  double latitude_degrees;
};
// Neighbouring places lie hours and tens of degrees apart, far beyond the tolerances of 0.01 and
// 0.1 used below, so a mixed-up answer cannot pass as a near miss. In the southern latitude the
// sign covers the minutes too: S33+52 is -(33 + 52/60), about -33.87, not -33 + 0.87.
const std::array<MountPlace, kMounts> kPlaces{{
    {3.5, 10.0, "N35+40", 35.0 + 40.0 / 60.0},
    {7.25, -20.0, "S33+52", -(33.0 + 52.0 / 60.0)},
    {11.75, 45.0, "N51+28", 51.0 + 28.0 / 60.0},
}};

std::string ControllerAddress(std::size_t number) {
  return "127.0.0." + std::to_string(number + 1);
}

// The number fills the last of the twelve digits in the final group, so the result has the shape
// of a UUID for one-digit numbers only; kMounts stays within that.
std::string UniqueIdOf(std::size_t number) {
  return "5e1f0000-0000-4000-8000-00000000000" + std::to_string(number);
}

// The names go into the pages as they are: the third needs escaping.
std::string NameOf(std::size_t number) {
  return number == 2 ? "Roof <b>&</b> mount" : "Mount " + std::to_string(number);
}

// The constructor builds from the controllers up to the server, and the destructor takes things
// down from the server, because the later parts hold plain pointers and references to the earlier
// ones.
class AlpacaSeveralTelescopes : public ::testing::Test {
 protected:
  // The callbacks made in the constructor capture a reference to their Mount, so these objects
  // must stay where they are; the fixture keeps them in a fixed array for its whole life.
  struct Mount {
    std::unique_ptr<sim::Simulator> sim;
    std::unique_ptr<TelescopeDevice> device;
    LogFeed log;
    std::unique_ptr<SetupDialogPages> pages;
    bool trace = false;  // on the apartment
    // Counted inside the create callback and read from the test thread, hence atomic, unlike the
    // trace flag, which stays on one thread.
    std::atomic<int> objects_made{0};
  };

  AlpacaSeveralTelescopes() {
    driver::ResetProcessState();
    driver::RegisterTelescopeClass();
    StartSimulators();
    // The simulators have to be running by now, since their port is known only once they are
    // bound, and the profile has to exist before the loop below writes the sections into it.
    dir_ = torvik::testing::MakeTestProfile("torvik-alpaca-devices-", mounts_[0].sim->port());

    std::vector<ServedDevice> served;
    for (std::size_t n = 0; n < kMounts; ++n) {
      Mount& mount = mounts_[n];
      TelescopeDevice::Options options;
      options.unique_id = UniqueIdOf(n);
      options.name = NameOf(n);
      const std::string section = driver::settings::SettingsSubKey(static_cast<int>(n));
      platform::Profile profile;
      profile.WriteValue(driver::kProgId, "IP Address", ControllerAddress(n), section);
      profile.WriteValue(driver::kProgId, "Port", std::to_string(mount.sim->port()), section);
      // The context is made once, when this lambda is built, and after the section's address and
      // port are written. A second driver object for the same device would therefore share the
      // context and still raise objects_made, which a test expects to be 1.
      options.create = [&mount, context = driver::MountContext::Make(static_cast<int>(n))] {
        ++mount.objects_made;
        return std::make_shared<driver::Telescope>(context);
      };
      mount.device = std::make_unique<TelescopeDevice>(std::move(options));
      TelescopeDevice& device = *mount.device;
      SetupPageOptions pages;
      // The cast gives null both for a missing object and for one of another type. Throwing here
      // keeps a null telescope from reaching SetupSession.
      pages.make_session = [&device]() -> std::unique_ptr<platform::FormSession> {
        auto telescope = std::dynamic_pointer_cast<driver::Telescope>(device.DriverObject());
        if (telescope == nullptr) throw std::runtime_error("the driver object cannot be made");
        return std::make_unique<driver::setup::SetupSession>(std::move(telescope));
      };
      pages.connection_holders = [&device] { return device.ConnectionHolders(); };
      pages.log = &mount.log;
      pages.trace_on = [&mount] { return mount.trace; };
      pages.set_trace = [&mount](bool on) { mount.trace = on; };
      mount.pages = std::make_unique<SetupDialogPages>(std::move(pages));
      // The position in this list is the device number that clients use, so it has to follow n.
      // The entries are borrowed pointers; the Mount keeps ownership, and the server must be gone
      // before the device or its pages are.
      served.push_back({mount.device.get(), mount.pages.get()});
    }
    apartment_thread_ = std::thread([this] { apartment_.Run(); });
    // Returns only when all three devices are prepared on the apartment thread, so the server
    // below starts with its driver side ready.
    OnApartment([this] {
      for (Mount& mount : mounts_) mount.device->Prepare();
    });

    ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.discovery.reset();
    options.identity.version = "4.4.0";
    options.identity.unique_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // The lock pairs with the one in Records(), which copies the list from the test's own thread.
    options.on_call = [this](const CallRecord& record) {
      std::lock_guard lock(records_mutex_);
      records_.push_back(record);
    };
    server_ = std::make_unique<Server>(options, apartment_, std::move(served));
    server_->Start();
  }

  // The server goes first, so that no request can reach the pages or devices while they are taken
  // apart. The simulators are stopped last of the network parts, after the devices that were
  // pointed at them are destroyed.
  ~AlpacaSeveralTelescopes() override {
    server_.reset();
    // The pages' sessions before the driver objects they work on, and
    // those on their apartment.
    OnApartment([this] {
      for (Mount& mount : mounts_) {
        mount.pages.reset();
        mount.device->Release();
      }
      // Stopping from inside the posted work still lets OnApartment set its promise, because that
      // follows the work in the same call. The wait then ends and the join below can finish.
      apartment_.Stop();
    });
    apartment_thread_.join();
    // Off the apartment's observers while it is still the current one.
    for (Mount& mount : mounts_) mount.device.reset();
    for (Mount& mount : mounts_) mount.sim->Stop();
    driver::ResetProcessState();
    platform::ProfileStore::SetActivePath({});
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor; a directory that cannot be removed does not fail the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // One port on three loopback addresses; another program may hold it on
  // one of them, so a few ports are tried.
  void StartSimulators() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::uint16_t port = 0;
      bool started = true;
      for (std::size_t n = 0; n < kMounts && started; ++n) {
        sim::SimulatorOptions options;
        options.address = ControllerAddress(n);
        options.port = port;
        options.mount.ra_hours = kPlaces[n].ra_hours;
        options.mount.dec_degrees = kPlaces[n].dec_degrees;
        options.mount.latitude = kPlaces[n].latitude;
        mounts_[n].sim = std::make_unique<sim::Simulator>(options);
        try {
          mounts_[n].sim->Start();
          port = mounts_[n].sim->port();
        } catch (const boost::system::system_error&) {
          started = false;
        }
      }
      if (started) return;
      // Drops those that did start as well, so that a failed attempt leaves no listener behind
      // before the next one.
      for (Mount& mount : mounts_) mount.sim.reset();
    }
    throw std::runtime_error("no port is free on all of 127.0.0.1 to 127.0.0.3");
  }

  // Runs `work` on the apartment and waits for it.
  template <typename Work>
  void OnApartment(Work work) {
    // The captures by reference are sound because this function does not return before the work
    // has run, and what the work wrote is visible to the caller afterwards. Call it from another
    // thread than the apartment's: the plain wait would block the very thread that has to run the
    // work.
    std::promise<void> done;
    apartment_.PostCall([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::vector<std::uint32_t> Holders(std::size_t number) {
    std::vector<std::uint32_t> holders;
    OnApartment([&] { holders = mounts_[number].device->Describe().connection_holders; });
    return holders;
  }

  AlpacaClient Client() { return AlpacaClient(server_->port()); }

  // The ClientID matters as much as the value: the device keeps its connection holders by that
  // number, so a disconnect counts for the named client alone.
  static Envelope SetConnected(AlpacaClient& client, std::size_t number, bool value,
                               std::uint32_t client_id) {
    return ReadEnvelope(client.Put(Api(number, "connected"),
                                   std::string("Connected=") + (value ? "true" : "false") +
                                       "&ClientID=" + std::to_string(client_id)));
  }
  // True only for a boolean true. An answer with no value, or with one of another type, reads as
  // false.
  static bool ReadsConnected(AlpacaClient& client, std::size_t number) {
    const Envelope answer = ReadEnvelope(client.Get(Api(number, "connected")));
    return answer.value && answer.value->is_bool() && answer.value->get_bool();
  }
  // Without a number the result is NaN, which fails any EXPECT_NEAR it is given to; a zero could
  // pass for a real position.
  static double ReadNumber(AlpacaClient& client, std::size_t number, const std::string& member) {
    const Envelope answer = ReadEnvelope(client.Get(Api(number, member)));
    EXPECT_EQ(answer.error_number, 0) << member << ": " << answer.error_message;
    return answer.value && answer.value->is_number() ? answer.value->to_number<double>() : NAN;
  }

  std::vector<std::string> CommandsOf(std::size_t number) {
    std::vector<std::string> commands;
    for (const auto& entry : mounts_[number].sim->journal().Entries()) {
      commands.push_back(entry.command);
    }
    return commands;
  }

  std::vector<CallRecord> Records() {
    std::lock_guard lock(records_mutex_);
    return records_;
  }

  std::filesystem::path dir_;
  // Declared before apartment_, so on its own it would be destroyed after it. The destructor
  // therefore resets the devices by hand while the apartment still exists.
  std::array<Mount, kMounts> mounts_;
  platform::Apartment apartment_;
  // Built from apartment_ and declared after it, so the scope ends before the apartment does. The
  // user interface pair below follows the same order.
  platform::ScopedApartment scope_apartment_{apartment_};
  platform::ScriptedUserInterface ui_;
  platform::ScopedUserInterface scope_ui_{ui_};
  std::thread apartment_thread_;
  std::unique_ptr<Server> server_;
  std::mutex records_mutex_;
  std::vector<CallRecord> records_;
};

TEST_F(AlpacaSeveralTelescopes, EachTelescopeTalksToItsOwnControllerOnly) {
  AlpacaClient client = Client();
  // Telescope 1 alone connects: only its controller hears anything.
  ASSERT_EQ(SetConnected(client, 1, true, 5).error_number, 0);
  // All three devices were prepared before this test began, so the two empty journals also show
  // that preparing a device sends its controller nothing.
  EXPECT_FALSE(CommandsOf(1).empty());
  EXPECT_TRUE(CommandsOf(0).empty());
  EXPECT_TRUE(CommandsOf(2).empty());

  for (std::size_t n = 0; n < kMounts; ++n) {
    SCOPED_TRACE("telescope " + std::to_string(n));
    if (n != 1) {
      ASSERT_EQ(SetConnected(client, n, true, 5).error_number, 0);
    }
    EXPECT_NEAR(ReadNumber(client, n, "rightascension"), kPlaces[n].ra_hours, 0.01);
    EXPECT_NEAR(ReadNumber(client, n, "declination"), kPlaces[n].dec_degrees, 0.1);
    EXPECT_NEAR(ReadNumber(client, n, "sitelatitude"), kPlaces[n].latitude_degrees, 0.01);
    // The command carries the telescope's number so that it can be recognised in a journal. Its
    // error number is not checked, since arrival is what counts; the transaction number is 0
    // because the request gave none.
    const Envelope blind = ReadEnvelope(
        client.Put(Api(n, "commandblind"), "Command=mark" + std::to_string(n) + "&Raw=true"));
    EXPECT_EQ(blind.client_transaction_id, 0);
  }
  for (std::size_t n = 0; n < kMounts; ++n) {
    SCOPED_TRACE("controller " + std::to_string(n));
    const std::vector<std::string> commands = CommandsOf(n);
    for (std::size_t other = 0; other < kMounts; ++other) {
      // All nine pairs of controller and mark are checked: controller 1 must have heard mark1, and
      // neither mark0 nor mark2.
      const bool heard = std::find(commands.begin(), commands.end(),
                                   "mark" + std::to_string(other)) != commands.end();
      EXPECT_EQ(heard, other == n) << "mark" << other;
    }
  }
  // Each device made its own driver object, once.
  for (const Mount& mount : mounts_) EXPECT_EQ(mount.objects_made.load(), 1);
  // The log lines of a server of several name the telescope.
  bool named = false;
  for (const CallRecord& record : Records()) {
    ASSERT_TRUE(record.device_number.has_value());
    if (record.path == "sitelatitude" && *record.device_number == 2) {
      // This test reads telescope 2's latitude once, in the loop above, so one record decides the
      // flag, and it stays false if that record is absent. The line says client 0 because
      // ReadNumber sends no ClientID.
      named = FormatCallRecord(record).starts_with("telescope 2 GET sitelatitude client 0 ");
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(AlpacaSeveralTelescopes, ConfiguredDevicesAndTheServerPageListEveryTelescope) {
  AlpacaClient client = Client();
  const Envelope devices = ReadEnvelope(client.Get("/management/v1/configureddevices"));
  boost::json::array expected;
  for (std::size_t n = 0; n < kMounts; ++n) {
    expected.push_back(boost::json::object{{"DeviceName", NameOf(n)},
                                           {"DeviceType", "Telescope"},
                                           {"DeviceNumber", static_cast<std::int64_t>(n)},
                                           {"UniqueID", UniqueIdOf(n)}});
  }
  // JSON arrays compare in order, so the devices must be listed by number, while the order of
  // members within a device does not matter.
  EXPECT_EQ(*devices.value, boost::json::value(expected));
  // The description stays the server's.
  const Envelope description = ReadEnvelope(client.Get("/management/v1/description"));
  EXPECT_EQ(description.value->at("ServerName"), "Torvik");

  const HttpReply page = client.Get("/setup");
  ASSERT_EQ(page.status, 200u);
  for (std::size_t n = 0; n < kMounts; ++n) {
    SCOPED_TRACE("telescope " + std::to_string(n));
    const std::string number = std::to_string(n);
    for (const std::string& text :
         {"/setup/v1/telescope/" + number + "/setup", "/setup/v1/telescope/" + number + "/log",
          "/api/v1/telescope/" + number + "/", UniqueIdOf(n)}) {
      EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }
  }
  // Searching the whole page for the raw tag covers each place the third name is printed; the next
  // check makes sure the name is there in its escaped form and not just left out.
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  EXPECT_NE(page.body.find("Roof &lt;b&gt;&amp;&lt;/b&gt; mount"), std::string::npos);
  // The home page links each telescope's panel, setup page and log page.
  const HttpReply home = client.Get("/");
  ASSERT_EQ(home.status, 200u);
  for (std::size_t n = 0; n < kMounts; ++n) {
    SCOPED_TRACE("home, telescope " + std::to_string(n));
    const std::string number = std::to_string(n);
    for (const std::string& text :
         {"href=\"/mount/" + number + "\"", "/setup/v1/telescope/" + number + "/setup",
          "/setup/v1/telescope/" + number + "/log"}) {
      EXPECT_NE(home.body.find(text), std::string::npos) << text;
    }
  }
  EXPECT_EQ(home.body.find("<b>"), std::string::npos);
}

TEST_F(AlpacaSeveralTelescopes, DeviceNumbersTheServerDoesNotHaveAreRefused) {
  struct Case {
    std::string number;
    unsigned api_status;
    unsigned page_status;
  };
  // 3 is the first number past the end. %31 is the escaped form of 1 and %201 that of a space and
  // 1, and both are refused although telescope 1 exists. The twenty nines are more than 64 bits
  // can hold.
  const std::vector<Case> cases{
      {"0", 200, 200},    {"2", 200, 200},  {"3", 400, 404},   {"01", 400, 404},
      {"00", 400, 404},   {"-1", 400, 404}, {"+1", 400, 404},  {"1x", 400, 404},
      {"%201", 400, 404}, {"", 400, 404},   {"%31", 400, 404}, {"99999999999999999999", 400, 404},
  };
  AlpacaClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE("device number '" + c.number + "'");
    const HttpReply api = client.Get("/api/v1/telescope/" + c.number + "/name");
    EXPECT_EQ(api.status, c.api_status) << api.body;
    if (c.api_status == 400) {
      EXPECT_NE(api.body.find("this server has telescopes 0 to 2"), std::string::npos) << api.body;
    }
    const HttpReply page = client.Get("/setup/v1/telescope/" + c.number + "/setup");
    EXPECT_EQ(page.status, c.page_status);
    if (c.page_status == 404) {
      // The 404 page still leads somewhere: it carries the links of the telescopes that do exist,
      // here the last one's log.
      EXPECT_NE(page.body.find("/setup/v1/telescope/2/log"), std::string::npos) << page.body;
    }
  }
}

TEST_F(AlpacaSeveralTelescopes, ConnectionSharingIsPerTelescope) {
  AlpacaClient client = Client();
  ASSERT_EQ(SetConnected(client, 1, true, 5).error_number, 0);
  EXPECT_TRUE(ReadsConnected(client, 1));
  EXPECT_FALSE(ReadsConnected(client, 0));
  EXPECT_EQ(Holders(0), std::vector<std::uint32_t>{});
  EXPECT_EQ(Holders(1), std::vector<std::uint32_t>{5});

  // Client 5 holds telescope 1, not 0: it may not take 0 from client 6.
  ASSERT_EQ(SetConnected(client, 0, true, 6).error_number, 0);
  // Letting go of a telescope one does not hold is answered as a success and changes nothing.
  const Envelope left_alone = SetConnected(client, 0, false, 5);
  EXPECT_EQ(left_alone.error_number, 0) << left_alone.error_message;
  EXPECT_TRUE(ReadsConnected(client, 0));
  EXPECT_EQ(Holders(0), std::vector<std::uint32_t>{6});

  // Client 5 on telescope 0 too, then letting 0 go, keeps it on 1.
  ASSERT_EQ(SetConnected(client, 0, true, 5).error_number, 0);
  // The holders of telescope 0 go from 6 and 5 to 6 alone, then to none, and only with the last
  // one gone does it read as disconnected.
  ASSERT_EQ(SetConnected(client, 0, false, 5).error_number, 0);
  ASSERT_EQ(SetConnected(client, 0, false, 6).error_number, 0);
  EXPECT_FALSE(ReadsConnected(client, 0));
  EXPECT_TRUE(ReadsConnected(client, 1));
  EXPECT_EQ(Holders(1), std::vector<std::uint32_t>{5});
  EXPECT_FALSE(ReadsConnected(client, 2));
}

TEST_F(AlpacaSeveralTelescopes, EachTelescopesPagesAreItsOwn) {
  AlpacaClient client = Client();
  // Telescope 0 is left out, so a page that fell back to the first device would be noticed: for
  // telescope 2 the last octet must be 3, where telescope 0 would show 1.
  for (std::size_t n : {2u, 1u}) {
    SCOPED_TRACE("telescope " + std::to_string(n));
    SetupPageSession session(client, n);
    ASSERT_TRUE(session.loaded().is_object());
    const boost::json::object& controls = session.loaded().at("controls").as_object();
    EXPECT_EQ(controls.at("octet3").at("text"), boost::json::value(std::to_string(n + 1)));
    EXPECT_EQ(controls.at("octet0").at("text"), "127");
    // Its "&Check" reaches its own controller.
    const std::size_t before = CommandsOf(n).size();
    session.Check();
    EXPECT_GT(CommandsOf(n).size(), before);
    // The dialog closes, so that the next telescope's may open.
    session.Action(R"("action":"close")");
  }
  const HttpReply page = client.Get("/setup/v1/telescope/2/setup");
  EXPECT_NE(page.body.find("href=\"/setup/v1/telescope/2/log\""), std::string::npos);
  EXPECT_NE(page.body.find("Telescope 2: Roof &lt;b&gt;"), std::string::npos) << page.body;

  // The log page of each has its own lines and its own trace switch.
  mounts_[2].log.AppendLine("only telescope 2's line");
  const HttpReply lines2 = client.Get("/setup/v1/telescope/2/log/lines?after=0");
  const HttpReply lines0 = client.Get("/setup/v1/telescope/0/log/lines?after=0");
  EXPECT_NE(lines2.body.find("only telescope 2's line"), std::string::npos) << lines2.body;
  EXPECT_EQ(lines0.body.find("only telescope 2's line"), std::string::npos) << lines0.body;

  const HttpReply log_page = client.Get("/setup/v1/telescope/2/log");
  const std::string marker = "name=\"torvik-token\" content=\"";
  // Points just past the marker, at the token's first character; the token then runs up to the
  // next quote.
  const std::size_t at = log_page.body.find(marker) + marker.size();
  const std::string token = log_page.body.substr(at, log_page.body.find('"', at) - at);
  const HttpReply on = client.Send("POST", "/setup/v1/telescope/2/log/trace",
                                   "{\"token\":\"" + token + "\",\"on\":true}",
                                   {{"Content-Type", "application/json"}});
  EXPECT_EQ(on.status, 200u) << on.body;
  // A page of telescope 2 has no token for telescope 0's switch.
  const HttpReply other = client.Send("POST", "/setup/v1/telescope/0/log/trace",
                                      "{\"token\":\"" + token + "\",\"on\":true}",
                                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(other.status, 403u);
  std::array<bool, kMounts> trace{};
  OnApartment([&] {
    for (std::size_t n = 0; n < kMounts; ++n) trace[n] = mounts_[n].trace;
  });
  // One comparison covers both requests: the accepted one switched telescope 2 on, and the refused
  // one left telescope 0 as it was.
  EXPECT_EQ(trace, (std::array<bool, kMounts>{false, false, true}));
}

// Clients of all three at once, each reading positions that differ per
// mount: an answer kept for one telescope and served for another shows.
TEST_F(AlpacaSeveralTelescopes, AStormOverAllTelescopesGetsEachItsOwnAnswers) {
  constexpr std::size_t kClients = 24;
  constexpr int kReads = 10;
  // Each thread has its client ready before it arrives here, so the 24 are let go together, eight
  // to a telescope.
  std::latch start(kClients);
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t n = t % kMounts;
      // Runs from 1 to 24, so the clients are distinct holders and none uses 0, the number logged
      // for a call without a ClientID.
      const std::uint32_t id = static_cast<std::uint32_t>(t + 1);
      AlpacaClient client = Client();
      start.arrive_and_wait();
      if (SetConnected(client, n, true, id).error_number != 0) ++failed;
      for (int i = 0; i < kReads; ++i) {
        const std::string member = i % 2 == 0 ? "rightascension" : "sitelatitude";
        const double expected = i % 2 == 0 ? kPlaces[n].ra_hours : kPlaces[n].latitude_degrees;
        const Envelope answer =
            ReadEnvelope(client.Get(Api(n, member + "?ClientID=" + std::to_string(id))));
        // An error or a missing number counts as failed, a number that belongs elsewhere as wrong,
        // so the two totals tell a broken call from a mixed-up one.
        if (answer.error_number != 0 || !answer.value || !answer.value->is_number()) {
          ++failed;
        } else if (std::abs(answer.value->to_number<double>() - expected) > 0.01) {
          ++wrong;
        }
      }
      // The other clients of this telescope may still be reading. Their own holds keep it
      // connected, and it disconnects when the last of the eight lets go, which the checks after
      // the join confirm.
      if (SetConnected(client, n, false, id).error_number != 0) ++failed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  AlpacaClient client = Client();
  for (std::size_t n = 0; n < kMounts; ++n) {
    SCOPED_TRACE("telescope " + std::to_string(n));
    EXPECT_EQ(Holders(n), std::vector<std::uint32_t>{});
    EXPECT_FALSE(ReadsConnected(client, n));
  }
}

// One spelling for each device: a client that names telescope 1 as "01"
// must not be told of it as "1".
TEST(AlpacaDeviceNumbers, OnlyPlainDecimalNumbersAreRead) {
  // Nine digits are the most that is read: 999999999 passes and 1000000000 does not.
  // 18446744073709551617 is 2^64 + 1, which would come out as 1 if the reading were to wrap around
  // at 64 bits.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"0", 0},
      {"1", 1},
      {"2", 2},
      {"10", 10},
      {"999999999", 999999999},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"1000000000", std::nullopt},
      {"18446744073709551617", std::nullopt},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(ReadDeviceNumber(text), number);
  }
  EXPECT_EQ(DeviceNumbersText(1), "telescope 0 only");
  EXPECT_EQ(DeviceNumbersText(2), "telescopes 0 and 1");
  EXPECT_EQ(DeviceNumbersText(3), "telescopes 0 to 2");
  // The second argument is the number of devices, so with two of them 2 is already out of range
  // and 1 is the last that is found.
  const auto refused = ParseDevicePath("/api/v1/telescope/2/name", 2);
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
  EXPECT_NE(std::get<Refusal>(refused).message.find("telescopes 0 and 1"), std::string::npos);
  const auto found = ParseDevicePath("/api/v1/telescope/1/name", 2);
  ASSERT_TRUE(std::holds_alternative<DevicePath>(found));
  EXPECT_EQ(std::get<DevicePath>(found).device_number, 1u);
  EXPECT_EQ(std::get<DevicePath>(found).member, "name");
}

// A second device without a UniqueID of its own would share the server's
// with the first: clients would take them for one.
TEST(AlpacaSeveralTelescopesSetUp, TwoTelescopesWithOneUniqueIdAreRefused) {
  platform::Apartment apartment;
  TelescopeDevice first(TelescopeDevice::Options{});
  TelescopeDevice second(TelescopeDevice::Options{});
  TelescopeDevice::Options own;
  own.unique_id = "5e1f0000-0000-4000-8000-000000000001";
  TelescopeDevice third(own);
  ServerOptions options;
  options.identity.unique_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // Constructs a server and destroys it at once without starting it, so the exceptions expected
  // below come from the constructor. The options are captured by reference, and a change made to
  // them later applies to the next call.
  const auto serve = [&](std::vector<ServedDevice> devices) {
    Server server(options, apartment, std::move(devices));
  };
  const std::vector<ServedDevice> shared{{&first}, {&second}};
  const std::vector<ServedDevice> distinct{{&first}, {&third}};
  // A try block in place of EXPECT_THROW, because the message is checked too: it has to name the
  // two telescopes that clash.
  try {
    serve(shared);
    ADD_FAILURE() << "two telescopes with one UniqueID were served";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("telescopes 0 and 1"), std::string::npos)
        << error.what();
  }
  EXPECT_THROW(serve({}), std::invalid_argument);
  // One device without a UniqueID of its own is accepted, as long as the other brings a different
  // one.
  EXPECT_NO_THROW(serve(distinct));
  // A page list beside the devices' own would leave one of them unused.
  SetupDialogPages pages(SetupPageOptions{});
  options.setup_pages = &pages;
  // The same list was accepted a moment ago; the page list set in the options is the one thing
  // that has changed.
  EXPECT_THROW(serve(distinct), std::invalid_argument);
}

}  // namespace
}  // namespace torvik::alpaca
