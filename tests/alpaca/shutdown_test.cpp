// Every way `torvik serve` is stopped while something is under way, run as
// the program itself on a simulator run as `torvik sim`, whose journal (a
// line per request) shows what reached the controller after the signal
// (one case uses the embedded `--simulator`, and reads only the log).
// Each case connects through the API, starts its motion, then signals the
// server, and holds it to what a user needs of a stop: exit status 0,
// within an outer limit only a fault can exceed, the stops for the motion
// it started sent, every call in progress answered, and nothing a
// sanitizer would report (the ASan and TSan builds run this against their
// own torvik).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alpaca_client.hpp"
#include "cli/child_process.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::HttpReply;
using testing::ReadEnvelope;
using torvik::testing::ChildProcess;
using torvik::testing::RunResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The outer limits from the signal to the exit: a healthy controller's
// stops take milliseconds, and a hung one costs a request's watchdog and
// the stop's own time-out. Only a fault (a stop waiting for a slew to end,
// a call nobody answers) comes near them.
constexpr auto kHealthyLimit = 3s;
constexpr auto kHungLimit = 8s;
// Starting the programs and the motion under a sanitizer; a guard against
// a test that would hang, not a measurement.
constexpr auto kStartGuard = 20s;

// The stops ("stop", and "move" for a pulse's start and its stop) take as
// long as a controller on a busy network takes, so that the rest of the
// shutdown happens while they are out, as it does in the field, rather
// than after them by luck.
const std::vector<std::string> kSlowStops = {"delay:200@stop", "delay:200@move"};

// A call one client makes, each on a connection of its own. "{ra}" in the
// form is a right ascension eight hours from the mount's, which the
// simulated mount takes half a minute to reach.
struct Call {
  std::string member;
  std::string form;
  // What shows the call under way, waited for before the next step: the
  // journal's texts in this order, then a member another client reads as
  // true. With neither, the call is an asynchronous start and its answer
  // is waited for.
  std::vector<std::string> journal;
  std::string reads_true;
};

struct ShutdownCase {
  std::string name;
  int signal = SIGTERM;
  // `torvik serve --simulator`: no journal to read, only the server's log.
  bool embedded_simulator = false;
  // `torvik sim --fault` texts, before kSlowStops.
  std::vector<std::string> faults;
  // Settings of the profile besides the controller's address.
  std::vector<std::pair<std::string, std::string>> settings;
  // A browser holds the setup dialog open (its session made by "load").
  bool setup_page = false;
  std::vector<Call> calls;
  // Clients reading positions in a loop, so that calls stand in line when
  // the signal comes.
  int readers = 0;
  // Requests the simulator must have had after the signal.
  std::vector<std::string> journal_stops;
  // The server's own 'stopping: sent "..."' lines.
  std::vector<std::string> logged_stops;
  std::chrono::seconds limit = kHealthyLimit;
};

void PrintTo(const ShutdownCase& c, std::ostream* out) {
  *out << c.name;
}

constexpr std::string_view kFarTarget = "RightAscension={ra}&Declination=-60";
const Call kAsyncSlew{"slewtocoordinatesasync", std::string(kFarTarget)};
// The waits poll the status once the motion command is answered, so the
// first poll after it shows the driver knows of the motion.
const Call kSyncSlew{
    "slewtocoordinates", std::string(kFarTarget), {"GET /gotoradec?", "GET /getstatus "}};
const Call kFindHome{"findhome", "", {"GET /home?home ", "GET /getstatus "}};
const Call kPulseNorth{
    "pulseguide", "Direction=0&Duration=60000", {"GET /move?north=1 "}, "ispulseguiding"};
const Call kPulseWest{
    "pulseguide", "Direction=3&Duration=60000", {"GET /move?west=1 "}, "ispulseguiding"};

const ShutdownCase kCases[] = {
    // The driver once freed itself under the shutdown's own stop after an
    // asynchronous slew: "double free detected in tcache 2", exit 134.
    {.name = "AsyncSlew_DriverFreedUnderItsOwnStop",
     .calls = {kAsyncSlew},
     .journal_stops = {"stop"},
     .logged_stops = {"stop"}},
    {.name = "AsyncSlewBySigint",
     .signal = SIGINT,
     .calls = {kAsyncSlew},
     .journal_stops = {"stop"},
     .logged_stops = {"stop"}},
    {.name = "AsyncSlewOnTheEmbeddedSimulator",
     .embedded_simulator = true,
     .calls = {kAsyncSlew},
     .logged_stops = {"stop"}},
    {.name = "SyncSlewWaiting",
     .calls = {kSyncSlew},
     .journal_stops = {"stop"},
     .logged_stops = {"stop"}},
    {.name = "PulseGuideUnderWay",
     .calls = {kPulseNorth},
     .journal_stops = {"move?north=0"},
     .logged_stops = {"move?north=0"}},
    {.name = "PulseGuideBySigint",
     .signal = SIGINT,
     .calls = {kPulseWest},
     .journal_stops = {"move?west=0"},
     .logged_stops = {"move?west=0"}},
    {.name = "FindHomeUnderWay",
     .calls = {kFindHome},
     .journal_stops = {"stop"},
     .logged_stops = {"stop"}},
    // The signal comes while the motion command's answer is on its way:
    // the motion has been asked for, and the shutdown must stop it rather
    // than leave it to whatever runs after.
    {.name = "GotoAnswerStillOnItsWay",
     .faults = {"delay:600@gotoradec"},
     .calls = {{"slewtocoordinatesasync", std::string(kFarTarget), {"GET /gotoradec?"}}},
     .journal_stops = {"stop"},
     .logged_stops = {"stop"}},
    // The controller is as slow with the stop as with the start, past the
    // shutdown's short time-out for a stop: the stop reaches it, and is
    // logged as unanswered.
    {.name = "PulseStartAnswerStillOnItsWay",
     .faults = {"delay:600@move"},
     .calls = {{"pulseguide", "Direction=1&Duration=60000", {"GET /move?south=1 "}}},
     .journal_stops = {"move?south=0"}},
    // The page's session was once let go after the driver it works on:
    // SetupForm::Unload on freed memory.
    {.name = "SetupPageOpen_FormUnloadedAfterTheDriver", .setup_page = true},
    // The slew's motion is the driver's to stop; a guide-rate write after
    // it waits on a controller that no longer answers, and neither does
    // the stop. The connect's own setspeed is the first; no reset on
    // connect, so that its stop is not the one that hangs.
    {.name = "HungControllerWithACallWaiting",
     .faults = {"hang:2@setspeed", "hang@stop"},
     .settings = {{"ResetMount", "0"}},
     .calls = {kAsyncSlew,
               {"guideraterightascension",
                "GuideRateRightAscension=0.002",
                {"GET /setspeed?speed=0 -> hung"}}},
     .journal_stops = {"stop"},
     .limit = kHungLimit},
    {.name = "ManyClientsWithCallsInLine",
     .calls = {kSyncSlew, kPulseNorth},
     .readers = 8,
     .journal_stops = {"stop", "move?north=0"},
     .logged_stops = {"stop", "move?north=0"}},
};

// What the sanitizers print, and glibc's word for the fault once seen.
constexpr std::string_view kSanitizerReports[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
    "runtime error:",          "double free",          "AddressSanitizer:DEADLYSIGNAL",
};

// The end of a long text, enough to see what went wrong.
std::string Tail(const std::string& text, std::size_t size = 6000) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

// The standard error from its first sanitizer report on, whose first
// stacks say what went wrong; else its end.
std::string Errors(const std::string& err) {
  std::size_t first = std::string::npos;
  for (const std::string_view report : kSanitizerReports) first = std::min(first, err.find(report));
  if (first == std::string::npos) return Tail(err);
  const std::size_t start = err.rfind('\n', first);
  return err.substr(start == std::string::npos ? 0 : start + 1, 8000);
}

class AlpacaShutdownPath : public ::testing::TestWithParam<ShutdownCase> {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->name());
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    folder_ = std::filesystem::temp_directory_path() /
              ("torvik-shutdown-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    serve_.reset();
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(5s);
    }
    sim_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void StartSimulator(const std::vector<std::string>& faults,
                      const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> arguments = {"sim", "--bind", "127.0.0.1", "--port", "0"};
    std::vector<std::string> all_faults = faults;
    all_faults.insert(all_faults.end(), kSlowStops.begin(), kSlowStops.end());
    for (const std::string& fault : all_faults) {
      arguments.push_back("--fault");
      arguments.push_back(fault);
    }
    sim_ = std::make_unique<ChildProcess>(TORVIK_BINARY, arguments);
    const auto line = sim_->WaitForLine(
        [](const std::string& text) { return text.starts_with("listening on "); }, kStartGuard);
    ASSERT_TRUE(line) << "torvik sim did not start: " << sim_->Wait().err;
    const std::string port = line->substr(line->rfind(':') + 1);
    std::ofstream profile(folder_ / "profile.toml");
    profile << "[\"Telescope/Torvik.Telescope/Settings\"]\n"
            << "\"IP Address\" = \"127.0.0.1\"\n"
            << "\"Port\" = \"" << port << "\"\n";
    for (const auto& [name, value] : settings) {
      profile << '"' << name << "\" = \"" << value << "\"\n";
    }
  }

  void StartServer(bool embedded_simulator) {
    std::vector<std::string> arguments = {"serve", "--port", "0", "--discovery-port", "0"};
    if (embedded_simulator) {
      arguments.push_back("--simulator");
    } else {
      arguments.push_back("--profile");
      arguments.push_back((folder_ / "profile.toml").string());
    }
    serve_ = std::make_unique<ChildProcess>(TORVIK_BINARY, arguments);
    const auto line = serve_->WaitForLine(
        [](const std::string& text) { return text.starts_with("Alpaca API: "); }, kStartGuard);
    ASSERT_TRUE(line) << "torvik serve did not start: " << serve_->Wait().err;
    // "Alpaca API: http://127.0.0.1:P/api/v1/telescope/0/"
    const std::size_t start = line->find(':', line->find("//")) + 1;
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(start)));
  }

  // The index of the first line of the simulator's journal from the
  // `from`th on that shows `text`, waited for within `guard`.
  std::optional<std::size_t> JournalLine(std::string_view text, std::size_t from,
                                         std::chrono::milliseconds guard) {
    std::size_t index = 0;
    std::optional<std::size_t> found;
    sim_->WaitForLine(
        [&](const std::string& line) {
          if (index >= from && line.find(text) != std::string::npos) found = index;
          ++index;
          return found.has_value();
        },
        guard);
    return found;
  }

  // The browser's part: the page for its token, then the dialog loaded,
  // which makes the page's session on the driver.
  void OpenSetupPage(AlpacaClient& page) {
    const HttpReply html = page.Get("/setup/v1/telescope/0/setup");
    ASSERT_EQ(html.status, 200u) << html.body;
    const std::string marker = "name=\"torvik-token\" content=\"";
    const std::size_t at = html.body.find(marker);
    ASSERT_NE(at, std::string::npos) << "no token on the page";
    const std::size_t start = at + marker.size();
    const std::string token = html.body.substr(start, html.body.find('"', start) - start);
    const HttpReply loaded = page.Send("POST", "/setup/v1/telescope/0/setup/action",
                                       "{\"token\":\"" + token + "\",\"action\":\"load\"}",
                                       {{"Content-Type", "application/json"}});
    ASSERT_EQ(loaded.status, 200u) << loaded.body;
    const boost::json::value state = loaded.json();
    ASSERT_TRUE(state.is_object() && state.as_object().contains("controls")) << loaded.body;
  }

  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> serve_;
  std::uint16_t port_ = 0;
};

// A call made on a thread of its own, its answer kept.
struct CallInFlight {
  std::string what;
  std::thread thread;
  HttpReply reply;
};

// A client that reads until the server stops answering it, bounded.
struct Reader {
  std::thread thread;
  std::atomic<int> answered = 0;
  bool ended = false;
};

TEST_P(AlpacaShutdownPath, ExitsAtOnceHavingSentTheStopsAndAnsweredEveryCall) {
  const ShutdownCase& c = GetParam();
  if (!c.embedded_simulator) {
    ASSERT_NO_FATAL_FAILURE(StartSimulator(c.faults, c.settings));
  }
  ASSERT_NO_FATAL_FAILURE(StartServer(c.embedded_simulator));

  AlpacaClient setup(port_);
  const Envelope connected = ReadEnvelope(setup.Put(Api("connected"), "Connected=true&ClientID=1"));
  ASSERT_EQ(connected.error_number, 0) << connected.error_message;
  const Envelope ra = ReadEnvelope(setup.Get(Api("rightascension")));
  ASSERT_EQ(ra.error_number, 0) << ra.error_message;
  ASSERT_TRUE(ra.value && ra.value->is_number());
  char far_ra[32];
  std::snprintf(far_ra, sizeof far_ra, "%.4f", std::fmod(ra.value->to_number<double>() + 8, 24));

  std::optional<AlpacaClient> page;
  if (c.setup_page) {
    page.emplace(port_);
    ASSERT_NO_FATAL_FAILURE(OpenSetupPage(*page));
  }

  std::vector<std::unique_ptr<CallInFlight>> waiting;
  std::vector<std::unique_ptr<Reader>> readers;
  // On an early return the server goes first, so that the clients'
  // connections close and their threads can be joined.
  struct JoinAll {
    std::unique_ptr<ChildProcess>& serve;
    std::vector<std::unique_ptr<CallInFlight>>& waiting;
    std::vector<std::unique_ptr<Reader>>& readers;
    ~JoinAll() {
      serve.reset();
      for (auto& call : waiting) {
        if (call->thread.joinable()) call->thread.join();
      }
      for (auto& reader : readers) {
        if (reader->thread.joinable()) reader->thread.join();
      }
    }
  } join_all{serve_, waiting, readers};

  // Each call under way before the next starts, so that every case runs
  // the same way each time.
  int client_id = 10;
  for (const Call& call : c.calls) {
    std::string form = call.form;
    if (const auto at = form.find("{ra}"); at != std::string::npos) form.replace(at, 4, far_ra);
    form += (form.empty() ? "" : "&") + std::string("ClientID=") + std::to_string(++client_id);
    if (call.journal.empty() && call.reads_true.empty()) {
      const Envelope started = ReadEnvelope(AlpacaClient(port_).Put(Api(call.member), form));
      ASSERT_EQ(started.error_number, 0) << call.member << ": " << started.error_message;
      continue;
    }
    const std::size_t before = sim_ ? sim_->Lines().size() : 0;
    auto in_flight = std::make_unique<CallInFlight>();
    in_flight->what = call.member + "?" + form;
    CallInFlight& ref = *in_flight;
    in_flight->thread = std::thread([&ref, port = port_, member = call.member, form] {
      AlpacaClient client(port);
      ref.reply = client.Put(Api(member), form);
    });
    waiting.push_back(std::move(in_flight));
    std::size_t from = before;
    for (const std::string& text : call.journal) {
      const auto line = JournalLine(text, from, kStartGuard);
      ASSERT_TRUE(line) << call.member << " never got as far as \"" << text << "\"";
      from = *line + 1;
    }
    if (!call.reads_true.empty()) {
      const auto guard = Clock::now() + kStartGuard;
      while (true) {
        const Envelope read = ReadEnvelope(setup.Get(Api(call.reads_true)));
        if (read.value && read.value->is_bool() && read.value->as_bool()) break;
        ASSERT_LT(Clock::now(), guard) << call.reads_true << " never read true";
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  for (int i = 0; i < c.readers; ++i) {
    auto reader = std::make_unique<Reader>();
    Reader& ref = *reader;
    reader->thread = std::thread([&ref, port = port_, i] {
      static constexpr std::string_view kMembers[] = {"rightascension", "declination", "slewing",
                                                      "ispulseguiding"};
      AlpacaClient client(port);
      const auto guard = Clock::now() + kStartGuard;
      while (Clock::now() < guard) {
        const HttpReply reply = client.Get(Api(kMembers[static_cast<std::size_t>(i) % 4]));
        if (!reply.answered() || reply.status != 200) break;
        const Envelope answer = ReadEnvelope(reply);
        if (answer.error_number != 0) break;
        ++ref.answered;
      }
      ref.ended = Clock::now() < guard;
    });
    readers.push_back(std::move(reader));
  }
  // Every reader has been answered once, so that each is in the middle of
  // its loop when the signal comes.
  const auto readers_guard = Clock::now() + kStartGuard;
  for (const auto& reader : readers) {
    while (reader->answered == 0 && Clock::now() < readers_guard) {
      std::this_thread::sleep_for(10ms);
    }
  }

  const std::size_t mark = c.embedded_simulator ? 0 : sim_->Lines().size();
  const auto signalled = Clock::now();
  serve_->Signal(c.signal);
  // A server still running well past its limit is killed, and fails.
  const RunResult result = serve_->Wait(c.limit + 3s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::cout << c.name << ": exited " << result.status << " " << took.count()
            << " ms after the signal\n";

  for (auto& call : waiting) call->thread.join();
  for (auto& reader : readers) reader->thread.join();

  // What the server said, and the journal, follow at the end on a failure.
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, c.limit);
  for (const std::string_view report : kSanitizerReports) {
    EXPECT_EQ(result.err.find(report), std::string::npos) << report;
  }
  for (const std::string& stop : c.journal_stops) {
    EXPECT_TRUE(JournalLine("GET /" + stop + " ", mark, 2s))
        << "the simulator never had \"" << stop << "\" after the signal";
  }
  for (const std::string& stop : c.logged_stops) {
    EXPECT_NE(result.out.find("torvik serve: stopping: sent \"" + stop + "\""), std::string::npos)
        << stop << " is not in the server's log:\n"
        << Tail(result.out);
  }
  // A call in progress is answered, not left with a closed connection.
  for (const auto& call : waiting) {
    EXPECT_TRUE(call->reply.answered() && call->reply.status == 200)
        << call->what << " was not answered: " << call->reply.error.message();
  }
  for (const auto& reader : readers) {
    EXPECT_TRUE(reader->ended) << "a reader was still answered long after the signal";
    EXPECT_GT(reader->answered, 0) << "a reader was never answered before the signal";
  }
  if (HasFailure()) {
    std::cout << "the server's output:\n"
              << Tail(result.out) << "its errors:\n"
              << Errors(result.err);
    if (sim_) {
      std::cout << "the journal from the signal on:\n";
      const auto lines = sim_->Lines();
      for (std::size_t i = mark; i < lines.size(); ++i) std::cout << lines[i] << '\n';
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, AlpacaShutdownPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShutdownCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
}  // namespace torvik::alpaca
