// `torvik serve` with several mounts, run as the program itself on a
// profile whose sections name simulators of this test: what one mount's
// settings, faults and signals do stays with that mount, and a mount keeps
// its identity (its section, its UniqueID) whatever the order of the
// options.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alpaca_client.hpp"
#include "cli/child_process.hpp"
#include "server_fixture.hpp"
#include "sim/simulator.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;
using torvik::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartGuard = 20s;

std::string Section(int mount) {
  return mount == 0 ? "Settings" : "Settings " + std::to_string(mount);
}

class ServedMounts : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    folder_ = std::filesystem::temp_directory_path() /
              ("torvik-mounts-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    serve_.reset();
    sims_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A simulator per mount, each pointing somewhere else, and the profile's
  // sections naming them, with `settings` for some.
  void StartSimulators(int mounts, std::map<int, std::map<std::string, std::string>> settings) {
    std::ofstream profile(folder_ / "profile.toml");
    for (int n = 0; n < mounts; ++n) {
      sim::SimulatorOptions options;
      options.mount.ra_hours = 1.5 + 4 * n;
      options.mount.dec_degrees = -30.0 + 10 * n;
      options.mount.slew_rate_deg_per_s = 2.0;
      sims_.push_back(std::make_unique<sim::Simulator>(options));
      sims_.back()->Start();
      profile << "[\"Telescope/Torvik.Telescope/" << Section(n) << "\"]\n"
              << "\"IP Address\" = \"127.0.0.1\"\n"
              << "\"Port\" = \"" << sims_.back()->port() << "\"\n"
              << "\"Log File\" = \"" << (folder_ / ("trace" + std::to_string(n))).string()
              << "\"\n";
      for (const auto& [name, value] : settings[n]) {
        profile << '"' << name << "\" = \"" << value << "\"\n";
      }
    }
  }

  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"serve",
                                          "--port",
                                          "0",
                                          "--discovery-port",
                                          "0",
                                          "--profile",
                                          (folder_ / "profile.toml").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    serve_ = std::make_unique<ChildProcess>(TORVIK_BINARY, arguments);
    const auto line = serve_->WaitForLine(
        [](const std::string& text) { return text.starts_with("Alpaca API: "); }, kStartGuard);
    ASSERT_TRUE(line) << "torvik serve did not start: " << serve_->Wait().err;
    const std::size_t start = line->find(':', line->find("//")) + 1;
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(start)));
  }

  std::size_t JournalCount(int mount, std::string_view command) const {
    std::size_t count = 0;
    for (const auto& entry : sims_[static_cast<std::size_t>(mount)]->journal().Entries()) {
      if (entry.command.rfind(command, 0) == 0) ++count;
    }
    return count;
  }

  Envelope Call(int mount, std::string_view verb, std::string_view member, std::string form = {}) {
    AlpacaClient client(port_);
    const std::string path = Api(static_cast<std::size_t>(mount), member);
    return ReadEnvelope(verb == "GET" ? client.Get(path) : client.Put(path, form));
  }

  std::map<std::string, std::string> UniqueIds() {
    const Envelope listed =
        ReadEnvelope(AlpacaClient(port_).Get("/management/v1/configureddevices"));
    std::map<std::string, std::string> ids;  // by DeviceName
    if (!listed.value || !listed.value->is_array()) return ids;
    for (const auto& device : listed.value->as_array()) {
      const auto& object = device.as_object();
      ids[std::string(object.at("DeviceName").as_string())] =
          std::string(object.at("UniqueID").as_string());
    }
    return ids;
  }

  std::filesystem::path folder_;
  std::vector<std::unique_ptr<sim::Simulator>> sims_;
  std::unique_ptr<ChildProcess> serve_;
  std::uint16_t port_ = 0;
};

// Mount 1 has soft errors, the trace and a short time-out; its controller
// then hangs. The others answer their own positions, raise their own
// errors, write no trace, and never wait for mount 1.
TEST_P(ServedMounts, EachKeepsItsOwnSettingsPositionAndControllerWhileAnotherHangs) {
  const int mounts = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSimulators(
      mounts, {{1, {{"SoftErrors", "1"}, {"Debug", "brisket"}, {"Request Timeout", "700"}}}}));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  for (int n = 0; n < mounts; ++n) {
    ASSERT_EQ(Call(n, "PUT", "connected", "Connected=true&ClientID=3").error_number, 0) << n;
    const Envelope ra = Call(n, "GET", "rightascension");
    ASSERT_TRUE(ra.value && ra.value->is_number()) << n;
    EXPECT_NEAR(ra.value->to_number<double>(), 1.5 + 4 * n, 0.01) << n;
  }
  // An invalid target: raised by every mount but the one with soft errors,
  // which shows its box and carries on.
  for (int n = 0; n < mounts; ++n) {
    const Envelope refused = Call(n, "PUT", "targetrightascension", "TargetRightAscension=30");
    EXPECT_EQ(refused.error_number, n == 1 ? 0 : 0x401) << n << ": " << refused.error_message;
  }
  EXPECT_TRUE(std::filesystem::exists(folder_ / "trace1"));
  for (int n = 0; n < mounts; ++n) {
    if (n != 1) {
      EXPECT_FALSE(std::filesystem::exists(folder_ / ("trace" + std::to_string(n))));
    }
  }

  // Mount 1's controller hangs: a client waits there for its own 700 ms,
  // while a storm of reads on the others is answered meanwhile.
  sims_[1]->faults().Set({sim::Fault::Hang()});
  std::atomic<bool> hung_answered = false;
  Clock::duration hung_took{};
  std::thread hung([&] {
    const auto started = Clock::now();
    Call(1, "PUT", "synctocoordinates", "RightAscension=2&Declination=5");
    hung_took = Clock::now() - started;
    hung_answered = true;
  });
  while (sims_[1]->journal().Entries().empty() ||
         sims_[1]->journal().Entries().back().command.rfind("align", 0) != 0) {
    std::this_thread::sleep_for(2ms);
  }
  std::vector<std::thread> storm;
  std::atomic<int> slow = 0;
  std::atomic<int> failed = 0;
  for (int client = 0; client < 16; ++client) {
    storm.emplace_back([&, client] {
      const int n = client % mounts == 1 ? 0 : client % mounts;
      AlpacaClient reader(port_);
      for (int i = 0; i < 8; ++i) {
        const auto started = Clock::now();
        const Envelope answer = ReadEnvelope(reader.Put(
            Api(static_cast<std::size_t>(n), "synctocoordinates"),
            "RightAscension=" + std::to_string(3 + n) + "&Declination=" + std::to_string(n) +
                "&ClientID=" + std::to_string(100 + client)));
        // Outer bound: waiting behind mount 1 would take its 700 ms.
        if (Clock::now() - started > 500ms) ++slow;
        if (answer.error_number != 0) ++failed;
      }
    });
  }
  for (auto& thread : storm) thread.join();
  hung.join();
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(hung_answered);
  // Its own time-out ended it (soft errors let the call go on): the
  // default's 3 s would mean mount 1 took another mount's setting.
  EXPECT_LT(hung_took, 2500ms);

  // Each simulator saw its own mount's commands only: as many syncs as
  // were sent to that mount, and mount 1 only its one.
  std::vector<std::size_t> sent(static_cast<std::size_t>(mounts), 0);
  for (int client = 0; client < 16; ++client) {
    const int n = client % mounts == 1 ? 0 : client % mounts;
    sent[static_cast<std::size_t>(n)] += 8;
  }
  sent[1] = 1;
  for (int n = 0; n < mounts; ++n) {
    EXPECT_EQ(JournalCount(n, "align"), sent[static_cast<std::size_t>(n)]) << "mount " << n;
  }
}

// A signal sends each mount's stops, side by side: one mount's slow stop
// does not hold another's.
TEST_P(ServedMounts, ASignalSendsEveryMountsStops) {
  const int mounts = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSimulators(mounts, {}));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (int n = 0; n < mounts; ++n) {
    ASSERT_EQ(Call(n, "PUT", "connected", "Connected=true&ClientID=4").error_number, 0);
    const Envelope started =
        Call(n, "PUT", "slewtocoordinatesasync",
             "RightAscension=" + std::to_string(9.5 + 4 * n) + "&Declination=40&ClientID=4");
    ASSERT_EQ(started.error_number, 0) << n << ": " << started.error_message;
  }
  std::vector<std::size_t> stops_before;
  for (int n = 0; n < mounts; ++n) stops_before.push_back(JournalCount(n, "stop"));
  serve_->Signal(SIGTERM);
  const auto result = serve_->Wait(10s);
  EXPECT_EQ(result.status, 0) << result.err;
  for (int n = 0; n < mounts; ++n) {
    EXPECT_EQ(JournalCount(n, "stop"), stops_before[static_cast<std::size_t>(n)] + 1)
        << "mount " << n;
    EXPECT_FALSE(sims_[static_cast<std::size_t>(n)]->Mount().slewing) << n;
  }
}

// A background Connect still waiting for a hung controller when the server
// stops once outlived its device: the fiber, unwound at exit, touched the
// device already freed.
TEST_F(ServedMounts, ASignalDuringABackgroundConnectToAHungControllerExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartSimulators(2, {}));
  sims_[1]->faults().Set({sim::Fault::Hang("start")});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(Call(1, "PUT", "connect", "ClientID=7").error_number, 0);
  const Envelope connecting = Call(1, "GET", "connecting?ClientID=7");
  ASSERT_TRUE(connecting.value && connecting.value->is_bool() && connecting.value->as_bool());
  serve_->Signal(SIGTERM);
  const auto result = serve_->Wait(10s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Mounts, ServedMounts, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& mounts) {
                           return std::to_string(mounts.param) + "Mounts";
                         });

// The order of --controller never swaps two mounts' settings or UniqueIDs;
// the same controller twice is refused before anything is served.
TEST_F(ServedMounts, ControllersKeepTheirSectionsWhateverTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(
      StartSimulators(2, {{0, {{"Mount Name", "East pier"}}}, {1, {{"Mount Name", "West pier"}}}}));
  const std::string east = "127.0.0.1:" + std::to_string(sims_[0]->port());
  const std::string west = "127.0.0.1:" + std::to_string(sims_[1]->port());
  ASSERT_NO_FATAL_FAILURE(StartServer({"--controller", east, "--controller", west}));
  const auto first = UniqueIds();
  const Envelope listed = ReadEnvelope(AlpacaClient(port_).Get("/management/v1/configureddevices"));
  ASSERT_TRUE(listed.value && listed.value->is_array());
  EXPECT_EQ(listed.value->as_array()[0].as_object().at("DeviceName").as_string(), "East pier");
  serve_->Signal(SIGTERM);
  serve_->Wait(10s);

  ASSERT_NO_FATAL_FAILURE(StartServer({"--controller", west, "--controller", east}));
  const auto swapped = UniqueIds();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(swapped, first);
  const Envelope relisted =
      ReadEnvelope(AlpacaClient(port_).Get("/management/v1/configureddevices"));
  ASSERT_TRUE(relisted.value && relisted.value->is_array());
  EXPECT_EQ(relisted.value->as_array()[0].as_object().at("DeviceName").as_string(), "West pier");
  // Telescope 0 is now the west pier's controller.
  ASSERT_EQ(Call(0, "PUT", "connected", "Connected=true&ClientID=3").error_number, 0);
  const Envelope ra = Call(0, "GET", "rightascension");
  ASSERT_TRUE(ra.value && ra.value->is_number()) << ra.error_message;
  EXPECT_NEAR(ra.value->to_number<double>(), 5.5, 0.01);
  serve_->Signal(SIGTERM);
  serve_->Wait(10s);

  ChildProcess twice(TORVIK_BINARY, {"serve", "--port", "0", "--discovery-port", "0", "--profile",
                                     (folder_ / "profile.toml").string(), "--controller", east,
                                     "--controller", east});
  const auto refused = twice.Wait(10s);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("named twice"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace torvik::alpaca
