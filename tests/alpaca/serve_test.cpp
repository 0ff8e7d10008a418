// The real program: `torvik serve --simulator` on free loopback ports,
// driven through the API as a client would drive a mount (connect, slew,
// pulse-guide, disconnect), then stopped with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/errors.hpp"
#include "alpaca_client.hpp"
#include "server_fixture.hpp"

extern char** environ;

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;

// A child process with its output on pipes; killed and reaped if the test
// ends early.
class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> arguments) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    arguments.insert(arguments.begin(), TORVIK_BINARY);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, TORVIK_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + std::string(TORVIK_BINARY));
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output; nothing at its end or at the guard.
  std::optional<std::string> ReadLine() {
    while (true) {
      const std::size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      pollfd ready{out_, POLLIN, 0};
      const int guard_ms = static_cast<int>(std::chrono::milliseconds(testing::kHangGuard).count());
      if (::poll(&ready, 1, guard_ms) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::string ReadAllErrors() {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(err_, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  // What is left of standard output, up to its end.
  std::string ReadRest() {
    std::string text;
    while (const auto line = ReadLine()) text += *line + "\n";
    return text;
  }

  // SIGTERM, then the exit status.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// Reads the banner up to the API's URL; its port.
std::optional<std::uint16_t> ApiPort(ServeProcess& serve) {
  while (const auto line = serve.ReadLine()) {
    std::smatch match;
    if (std::regex_match(
            *line, match,
            std::regex(R"(Alpaca API: http://127\.0\.0\.1:(\d+)/api/v1/telescope/0/)"))) {
      return static_cast<std::uint16_t>(std::stoi(match[1]));
    }
  }
  return std::nullopt;
}

double Number(const Envelope& answer) {
  EXPECT_EQ(answer.error_number, 0) << answer.error_message;
  if (!answer.value || !(answer.value->is_double() || answer.value->is_int64())) {
    ADD_FAILURE() << "not a number";
    return 0;
  }
  return answer.value->is_double() ? answer.value->get_double()
                                   : static_cast<double>(answer.value->get_int64());
}

void ExpectDone(const Envelope& answer, const std::string& what) {
  EXPECT_EQ(answer.error_number, 0) << what << ": " << answer.error_message;
}

TEST(AlpacaServe, TheSimulatedMountIsConnectedSlewedGuidedAndDisconnectedThroughTheApi) {
  ServeProcess serve({"serve", "--simulator", "--port", "0", "--discovery-port", "0"});
  std::optional<std::uint16_t> port;
  bool setup_page = false;
  while (!port || !setup_page) {
    const auto line = serve.ReadLine();
    ASSERT_TRUE(line) << "torvik serve printed no URLs; it said: " << serve.ReadAllErrors();
    std::smatch match;
    if (std::regex_match(
            *line, match,
            std::regex(R"(Alpaca API: http://127\.0\.0\.1:(\d+)/api/v1/telescope/0/)"))) {
      port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    if (std::regex_match(
            *line,
            std::regex(R"(Setup page: http://127\.0\.0\.1:\d+/setup/v1/telescope/0/setup)"))) {
      setup_page = true;
    }
  }

  AlpacaClient client(*port);
  const auto get = [&](const std::string& member) { return ReadEnvelope(client.Get(Api(member))); };
  const auto put = [&](const std::string& member, const std::string& form) {
    return ReadEnvelope(client.Put(Api(member), form + "&ClientID=7"));
  };

  EXPECT_EQ(*get("connected").value, false);
  ExpectDone(put("connected", "Connected=true"), "connect");
  EXPECT_EQ(*get("connected").value, true);

  // A short slew, so that the simulated mount arrives at once.
  ExpectDone(put("slewsettletime", "SlewSettleTime=0"), "settle time");
  const double ra = Number(get("rightascension"));
  const double dec = Number(get("declination"));
  const double target_ra = std::fmod(ra + 0.05, 24.0);
  const double target_dec = dec > 80 ? dec - 1 : dec + 1;
  ExpectDone(put("slewtocoordinates", "RightAscension=" + std::to_string(target_ra) +
                                          "&Declination=" + std::to_string(target_dec)),
             "slew");
  EXPECT_EQ(*get("slewing").value, false);
  // The controller reports minutes to a tenth of its unit.
  EXPECT_NEAR(Number(get("rightascension")), target_ra, 0.01);
  EXPECT_NEAR(Number(get("declination")), target_dec, 0.05);
  EXPECT_EQ(Number(get("targetrightascension")), target_ra);

  ExpectDone(put("pulseguide", "Direction=2&Duration=150"), "pulse guide");
  EXPECT_EQ(*get("ispulseguiding").value, false);

  ExpectDone(put("connected", "Connected=false"), "disconnect");
  EXPECT_EQ(*get("connected").value, false);
  EXPECT_EQ(get("rightascension").error_number, 0x407);

  EXPECT_EQ(serve.Terminate(), 0);
  const std::string errors = serve.ReadAllErrors();
  EXPECT_EQ(errors.find("warning"), std::string::npos) << errors;
}

TEST(AlpacaServe, AnAddressInUseIsReportedAndTheProgramEnds) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ServeProcess serve({"serve", "--simulator", "--port",
                      std::to_string(taken.local_endpoint().port()), "--discovery-port", "0"});
  const std::string errors = serve.ReadAllErrors();
  // The port is named: the user has to find out which one clashed.
  EXPECT_NE(errors.find("cannot listen on 127.0.0.1:" +
                        std::to_string(taken.local_endpoint().port()) + ": "),
            std::string::npos)
      << errors;
  EXPECT_EQ(serve.Terminate(), 1);
}

// The names a user lets the server answer under: `--allow-host`, as often
// as needed, and the stored "Allowed Hosts" beside them.
TEST(AlpacaServe, TheAllowedHostNamesAreServedAndOthersRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("torvik-allow-host-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path profile = dir / "profile.toml";
  {
    std::ofstream file(profile);
    file << "[\"Telescope/Torvik.Telescope/Server\"]\n\"Allowed Hosts\" = \"dome.lan, Pier.lan\"\n";
  }
  ServeProcess serve({"serve", "--profile", profile.string(), "--port", "0", "--discovery-port",
                      "0", "--allow-host", "scope.lan", "--allow-host", "other.lan"});
  std::optional<std::uint16_t> port;
  while (!port) {
    const auto line = serve.ReadLine();
    ASSERT_TRUE(line) << "torvik serve printed no URL; it said: " << serve.ReadAllErrors();
    std::smatch match;
    if (std::regex_match(
            *line, match,
            std::regex(R"(Alpaca API: http://127\.0\.0\.1:(\d+)/api/v1/telescope/0/)"))) {
      port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
  }
  AlpacaClient client(*port);
  for (const std::string host : {"scope.lan", "other.lan", "dome.lan", "pier.lan", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(
        client.Send("GET", Api("name"), "", {{"Host", host + ":" + std::to_string(*port)}}).status,
        200u);
  }
  EXPECT_EQ(client.Send("GET", Api("name"), "", {{"Host", "evil.example"}}).status, 421u);
  serve.Terminate();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvik::alpaca

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::ReadEnvelope;

struct ShutdownCase {
  const char* name;
  // The calls in progress when SIGTERM comes, one client each.
  std::vector<std::string> calls;  // "member?form"
  std::vector<std::string> stops;  // the commands the journal must show
};

// SIGTERM once waited 88 s for a synchronous slew and closed its client's
// connection unanswered; a 60 s pulse held the exit for 58 s and went on
// after it, and calls queued behind such waits piled up.
TEST(AlpacaServeShutdown, SigtermDuringLongCallsAnswersEveryClientSendsTheStopsAndExitsAtOnce) {
  const ShutdownCase cases[] = {
      {"a synchronous slew", {"slewtocoordinates?RightAscension=RA&Declination=-60"}, {"stop"}},
      {"a 60 s pulse", {"pulseguide?Direction=0&Duration=60000"}, {"move?north=0"}},
      // Four pulses fill the depth calls may nest to; the fifth call waits
      // in line, and is told the server is stopping.
      {"queued calls",
       {"pulseguide?Direction=0&Duration=60000", "pulseguide?Direction=1&Duration=60000",
        "pulseguide?Direction=2&Duration=60000", "pulseguide?Direction=3&Duration=60000",
        "slewtocoordinates?RightAscension=RA&Declination=-60"},
       {"move?north=0", "move?south=0", "move?east=0", "move?west=0"}},
  };
  for (const ShutdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess serve({"serve", "--simulator", "--port", "0", "--discovery-port", "0"});
    const auto port = ApiPort(serve);
    ASSERT_TRUE(port) << serve.ReadAllErrors();
    AlpacaClient setup(*port);
    ASSERT_EQ(ReadEnvelope(setup.Put(Api("connected"), "Connected=true&ClientID=1")).error_number,
              0);
    // A target half the sky away: the simulated mount takes many seconds.
    const double ra = Number(ReadEnvelope(setup.Get(Api("rightascension"))));
    const std::string far_ra = std::to_string(std::fmod(ra + 8.0, 24.0));

    std::vector<std::future<Envelope>> answers;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      std::string call = c.calls[i];
      if (const auto at = call.find("=RA"); at != std::string::npos) {
        call.replace(at + 1, 2, far_ra);
      }
      const std::string member = call.substr(0, call.find('?'));
      const std::string form = call.substr(call.find('?') + 1) + "&ClientID=1";
      answers.push_back(std::async(std::launch::async, [port = *port, member, form] {
        AlpacaClient client(port);
        return ReadEnvelope(client.Put(Api(member), form));
      }));
      // In this order, each one in the driver before the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // The other client is answered while the first call waits (once four
      // calls are nested, every later one waits in line).
      if (i == 0) {
        EXPECT_EQ(ReadEnvelope(setup.Get(Api("ispulseguiding"))).error_number, 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.Terminate(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    std::cout << c.name
              << ": exited " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                     " ms after SIGTERM\n";
    for (auto& answer : answers) {
      const Envelope envelope = answer.get();
      EXPECT_EQ(envelope.error_number, kServerStopping) << envelope.error_message;
      EXPECT_FALSE(envelope.error_message.empty());
    }
    const std::string journal = serve.ReadRest();
    for (const std::string& stop : c.stops) {
      EXPECT_NE(journal.find("torvik serve: stopping: sent \"" + stop + "\""), std::string::npos)
          << stop << " missing from:\n"
          << journal;
    }
  }
}

}  // namespace
}  // namespace torvik::alpaca
