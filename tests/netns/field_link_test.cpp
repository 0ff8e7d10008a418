// The driver's computer and the hand controller on two hosts of their own
// (network namespaces joined by a cable), with the faults a long cable or a
// Wi-Fi bridge has: packets lost at random, a partition, a controller that
// loses power and comes back, and one that vanishes without closing its
// connections. Through each fault a storm of clients reads the mount while
// two more guide and slew; afterwards the test checks what reached the
// controller (its journal: every motion started has its stop) and what the
// clients were told (every call answered within the bound, the driver
// serving again soon after the link's return without any client
// reconnecting). The times are measured figures, written to
// $TORVIK_NETNS_FIGURES for the README's table; only outer limits that a
// fault alone can pass are asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/child_process.hpp"
#include "netns/netns.hpp"
#include "support/http_client.hpp"

namespace torvik::netns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::RunProgram;

constexpr std::uint16_t kControllerPort = 8080;
constexpr std::uint16_t kServerPort = 11111;
// The most any call may take, fault or not: with the profile's 1 s request
// time-out and the 3 s watchdog a call waits a few requests' worth, never
// this long, unless a fault holds it.
constexpr auto kAnswerBound = 10s;
// Once the driver knows the controller is gone, a call that needs it is
// told so at once instead of queueing behind reconnect attempts.
constexpr auto kFailFastBound = 3s;
// From the link's return to the driver serving again, without any client
// reconnecting.
constexpr auto kRecoveryBound = 5s;
// How long the stops of motion started during a fault may take to reach
// the controller once the link is back: the stops' back-off is capped at
// 1 s, so only a stop that is never repeated passes this.
constexpr auto kStopsBound = 10s;
constexpr int kAlpacaNotConnected = 0x407;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// What one client was told by one call.
struct Answer {
  std::string client;
  std::string member;
  Clock::time_point sent;
  Clock::time_point answered;
  bool reached = false;  // an HTTP response came
  unsigned status = 0;
  int error_number = -1;
  std::string message;
  std::string value;

  bool ok() const { return reached && status == 200 && error_number == 0; }
  Clock::duration took() const { return answered - sent; }
};

class Answers {
 public:
  void Add(Answer answer) {
    std::lock_guard lock(mutex_);
    all_.push_back(std::move(answer));
  }
  std::vector<Answer> All() const {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> all_;
};

// One Alpaca client with a ClientID of its own on one keep-alive
// connection, remade after a failure, as alpyca and ASCOM's clients do.
class Client {
 public:
  Client(std::string name, int client_id, Answers& answers)
      : name_(std::move(name)), client_id_(client_id), answers_(answers) {}

  Answer Get(const std::string& member) { return Exchange("GET", member, ""); }
  Answer Put(const std::string& member, const std::string& form) {
    return Exchange("PUT", member, form);
  }

 private:
  Answer Exchange(const std::string& method, const std::string& member, std::string form) {
    const std::string ids = "ClientID=" + std::to_string(client_id_) +
                            "&ClientTransactionID=" + std::to_string(++transaction_);
    std::string target = "/api/v1/telescope/0/" + member;
    if (method == "GET") {
      target += "?" + ids;
    } else {
      form += (form.empty() ? "" : "&") + ids;
    }
    Answer answer;
    answer.client = name_;
    answer.member = member;
    answer.sent = Clock::now();
    try {
      if (!http_) http_ = std::make_unique<testing::HttpClient>(kServerPort);
      const testing::HttpReply reply =
          method == "GET" ? http_->Send("GET", target)
                          : http_->Send("PUT", target, form,
                                        {{"Content-Type", "application/x-www-form-urlencoded"}});
      answer.answered = Clock::now();
      if (!reply.answered()) {
        answer.message = reply.error.message();
        http_.reset();
      } else {
        answer.reached = true;
        answer.status = reply.status;
        boost::system::error_code failure;
        const boost::json::value body = boost::json::parse(reply.body, failure);
        if (!failure && body.is_object()) {
          const auto& object = body.as_object();
          if (const auto* number = object.if_contains("ErrorNumber")) {
            answer.error_number = static_cast<int>(number->to_number<std::int64_t>());
          }
          if (const auto* text = object.if_contains("ErrorMessage"); text && text->is_string()) {
            answer.message = std::string(text->as_string());
          }
          if (const auto* value = object.if_contains("Value")) {
            answer.value = boost::json::serialize(*value);
          }
        } else {
          answer.message = reply.body;
        }
        if (!reply.keep_alive) http_.reset();
      }
    } catch (const std::exception& error) {
      answer.answered = Clock::now();
      answer.message = error.what();
      http_.reset();
    }
    answers_.Add(answer);
    return answer;
  }

  std::string name_;
  int client_id_;
  Answers& answers_;
  unsigned transaction_ = 0;
  std::unique_ptr<testing::HttpClient> http_;
};

// One line of `torvik sim`'s journal: "TIME #SEQ METHOD TARGET -> OUTCOME
// [STATUS] [DETAIL]".
struct JournalLine {
  std::string target;
  std::string outcome;
  std::string detail;
};

std::optional<JournalLine> ParseJournalLine(const std::string& text) {
  std::istringstream words(text);
  std::string time, sequence, method, target, arrow, outcome, status;
  if (!(words >> time >> sequence >> method >> target >> arrow >> outcome)) return std::nullopt;
  if (sequence.empty() || sequence[0] != '#' || arrow != "->") return std::nullopt;
  JournalLine line{target, outcome, {}};
  words >> status;
  std::getline(words >> std::ws, line.detail);
  return line;
}

// The motion the controller was left with, replayed from its journal: what
// it carried out, whether or not the answer reached the driver.
struct Motion {
  std::set<std::string> held;  // guide directions between "=1" and "=0"
  bool slewing = false;        // a goto or homing not stopped or arrived
  std::vector<std::string> starts;
  std::vector<std::string> stops;

  std::size_t left() const { return held.size() + (slewing ? 1 : 0); }
  std::string Describe() const {
    std::string text;
    for (const std::string& direction : held) text += "move " + direction + " held; ";
    if (slewing) text += "a slew still running; ";
    return text.empty() ? "none" : text;
  }
};

// The last `count` journal lines that start or end motion, for a failure's
// message.
std::string MotionLines(const std::vector<std::string>& journal, std::size_t count) {
  std::vector<std::string> found;
  for (const std::string& text : journal) {
    for (const char* command : {"/move?", "/gotoradec?", "/stop", "/home?", "/start", "/reset?"}) {
      if (text.find(std::string(" ") + command) != std::string::npos) {
        found.push_back(text);
        break;
      }
    }
  }
  std::string lines;
  for (std::size_t i = found.size() > count ? found.size() - count : 0; i < found.size(); ++i) {
    lines += found[i] + "\n";
  }
  return lines;
}

Motion Replay(const std::vector<std::string>& journal) {
  Motion motion;
  for (const std::string& text : journal) {
    const auto line = ParseJournalLine(text);
    if (!line || line->outcome != "answered" || line->detail.rfind("ERROR", 0) == 0) continue;
    const std::string command = line->target.substr(line->target.find('/') + 1);
    const std::string name = command.substr(0, command.find('?'));
    const std::string arguments =
        command.find('?') == std::string::npos ? "" : command.substr(command.find('?') + 1);
    if (name == "move") {
      std::istringstream pairs(arguments);
      std::string pair;
      while (std::getline(pairs, pair, '&')) {
        const std::string key = pair.substr(0, pair.find('='));
        const std::string value = pair.substr(pair.find('=') + 1);
        if (value == "1") {
          motion.held.insert(key);
          motion.starts.push_back(command);
        } else if (value == "0" && motion.held.erase(key) > 0) {
          motion.stops.push_back(command);
        }
      }
    } else if (name == "gotoradec" || name == "home") {
      motion.slewing = true;
      motion.starts.push_back(command);
    } else if (name == "stop" || name == "align") {
      if (motion.slewing) motion.stops.push_back(command);
      motion.slewing = false;
    } else if (name == "reset") {
      motion = Motion{};
    } else if (name == "getstatus" && line->detail.find("GOTO=0") != std::string::npos) {
      motion.slewing = false;
    }
  }
  return motion;
}

class FieldLink;

// A fault of the field: how it begins and how it ends.
struct Fault {
  const char* name;
  const char* shown;  // for the figures' table
  void (*begin)(FieldLink&);
  void (*end)(FieldLink&);
  int hold_seconds;
  bool outage;       // the controller is unreachable throughout
  bool switched_on;  // runs only with TORVIK_NETNS=1
  Wire wire = Wire::Direct;
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

class FieldLink : public ::testing::TestWithParam<Fault> {
 public:
  Cable& cable() { return *cable_; }

  void StartController() {
    const std::string torvik = TORVIK_BINARY;
    controller_ = std::make_unique<ChildProcess>(
        cable_->ip(), cable_->InController({torvik, "sim", "--bind", kControllerAddress, "--port",
                                            std::to_string(kControllerPort), "--slew-rate", "1"}));
    const auto line = controller_->WaitForLine(
        [](const std::string& text) { return text.rfind("listening on ", 0) == 0; });
    ASSERT_TRUE(line) << "torvik sim did not start: " << controller_->Wait().err;
  }

  // The controller loses its power: no FIN unless its kernel's packets get
  // out, and its motion ends with it.
  void KillController() {
    controller_->Signal(SIGKILL);
    controller_->Wait();
  }

  std::vector<std::string> Journal() const { return controller_->Lines(); }

 protected:
  void SetUp() override {
    const std::string why = WhyNotHere(GetParam().switched_on);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string tag =
        std::to_string(::testing::UnitTest::GetInstance()->current_test_info()->line() % 1000);
    if (GetParam().wire == Wire::Filtered &&
        (FindProgram("vde_switch").empty() || FindProgram("wirefilter").empty())) {
      GTEST_SKIP() << "a delayed wire needs vde_switch and wirefilter (Debian's vde2)";
    }
    cable_ = std::make_unique<Cable>(tag, GetParam().wire);
    dir_ = std::filesystem::temp_directory_path() / (cable_->driver_side() + "-profile");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string profile = (dir_ / "profile.toml").string();
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"Request Timeout", "1000"}, {"Log File", (dir_ / "torvik.debug").string()}}) {
      const auto set =
          RunProgram(TORVIK_BINARY, {"--profile", profile, "profile", "set", name, value});
      ASSERT_EQ(set.status, 0) << set.err;
    }
    StartController();
    if (HasFatalFailure()) return;
    const std::string torvik = TORVIK_BINARY;
    server_ = std::make_unique<ChildProcess>(
        cable_->ip(),
        cable_->InDriver({torvik, "--profile", profile, "serve", "--controller",
                          std::string(kControllerAddress) + ":" + std::to_string(kControllerPort),
                          "--port", std::to_string(kServerPort), "--discovery-port", "0", "-v"}));
    const auto line = server_->WaitForLine(
        [](const std::string& text) { return text.rfind("Alpaca API: ", 0) == 0; });
    ASSERT_TRUE(line) << "torvik serve did not start: " << server_->Wait().err;
    cable_->Enter();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      // Under a sanitizer preset the server's and the simulator's reports
      // come on their stderr; they are this test's failures too.
      const std::string said = server_->Wait(5s).err;
      EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
    }
    if (controller_) {
      controller_->Signal(SIGTERM);
      const std::string said = controller_->Wait(5s).err;
      EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
    }
    server_.reset();
    controller_.reset();
    cable_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void WriteFigures(const std::string& row) {
    std::cout << "figure | " << row << "\n";
    if (const char* file = std::getenv("TORVIK_NETNS_FIGURES"); file && *file) {
      std::ofstream(file, std::ios::app) << row << "\n";
    }
  }

  std::unique_ptr<Cable> cable_;
  std::unique_ptr<ChildProcess> controller_;
  std::unique_ptr<ChildProcess> server_;
  std::filesystem::path dir_;
};

// What the clients saw between two moments, as one cell of the table.
std::string Seen(const std::vector<Answer>& answers, Clock::time_point from, Clock::time_point to) {
  std::map<int, int> errors;
  int ok = 0;
  int unanswered = 0;
  Clock::duration worst{};
  for (const Answer& answer : answers) {
    if (answer.sent < from || answer.sent >= to) continue;
    worst = std::max(worst, answer.took());
    if (!answer.reached) {
      ++unanswered;
    } else if (answer.ok()) {
      ++ok;
    } else {
      ++errors[answer.error_number];
    }
  }
  std::ostringstream text;
  text << ok << " ok";
  for (const auto& [number, count] : errors) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(number));
    text << ", " << count << "x " << (number < 0 ? "HTTP error" : hex);
  }
  if (unanswered > 0) text << ", " << unanswered << " unanswered";
  text << ", slowest " << Millis(worst) << " ms";
  return text.str();
}

TEST_P(FieldLink, NoMotionLeftEveryClientAnsweredAndServingSoonAfter) {
  const Fault& fault = GetParam();
  Answers answers;
  const auto readers = static_cast<std::size_t>(EnvNumber("TORVIK_NETNS_CLIENTS", 12));
  const int hold = EnvNumber("TORVIK_NETNS_SECONDS", fault.hold_seconds);

  // Every client holds the connection from the start; none sends
  // Connected again, whatever it is told.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < readers + 2; ++i) {
    clients.push_back(std::make_unique<Client>(
        i < readers ? "reader " + std::to_string(i) : (i == readers ? "guider" : "slewer"),
        static_cast<int>(i + 1), answers));
    const Answer connected = clients.back()->Put("connected", "Connected=true");
    ASSERT_TRUE(connected.ok()) << connected.client << ": " << connected.message;
  }
  Client& guider = *clients[readers];
  Client& slewer = *clients[readers + 1];

  std::atomic<bool> reading{true};
  std::atomic<bool> moving{true};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      while (reading) {
        clients[i]->Get(i % 2 == 0 ? "rightascension" : "slewing");
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::thread guiding([&] {
    for (int direction = 0; moving; direction = (direction + 1) % 4) {
      guider.Put("pulseguide", "Direction=" + std::to_string(direction) + "&Duration=300");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread slewing([&] {
    for (int leg = 0; moving; ++leg) {
      slewer.Put("slewtocoordinatesasync", leg % 2 == 0 ? "RightAscension=3&Declination=40"
                                                        : "RightAscension=9&Declination=60");
      std::this_thread::sleep_for(400ms);
      slewer.Put("abortslew", "");
    }
  });

  // The storm runs on a good link first, then through the fault.
  std::this_thread::sleep_for(1500ms);
  const Clock::time_point fault_began = Clock::now();
  fault.begin(*this);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  // The motion clients' last calls (an abort, a pulse's end) fall inside
  // the fault.
  moving = false;
  guiding.join();
  slewing.join();
  fault.end(*this);
  const Clock::time_point link_back = Clock::now();

  // Serving again: each reader's first call sent after the link's return
  // that succeeds.
  std::optional<Clock::duration> recovered;
  const auto served_again = [&]() -> std::optional<Clock::duration> {
    std::map<std::string, Clock::duration> first;
    for (const Answer& answer : answers.All()) {
      if (answer.sent >= link_back && answer.ok() && !first.count(answer.client)) {
        first[answer.client] = answer.answered - link_back;
      }
    }
    if (first.size() < readers) return std::nullopt;
    Clock::duration worst{};
    for (const auto& [client, after] : first) worst = std::max(worst, after);
    return worst;
  };
  while (!(recovered = served_again()) && Clock::now() - link_back < kRecoveryBound + 10s) {
    std::this_thread::sleep_for(50ms);
  }

  // Motion works again too: a goto is carried out (not refused by a
  // controller back in INIT) and its abort reaches the controller.
  const Answer goto_after = slewer.Put("slewtocoordinatesasync", "RightAscension=6&Declination=50");
  std::this_thread::sleep_for(300ms);
  const Answer abort_after = slewer.Put("abortslew", "");
  const Answer still_connected = slewer.Get("connected");

  // The stops of everything started, at the controller.
  Motion motion = Replay(Journal());
  const Clock::time_point stops_due = Clock::now() + kStopsBound;
  while (motion.left() > 0 && Clock::now() < stops_due) {
    std::this_thread::sleep_for(100ms);
    motion = Replay(Journal());
  }
  reading = false;
  for (std::thread& thread : threads) thread.join();

  const std::vector<Answer> all = answers.All();
  WriteFigures(std::string(fault.shown) + " | " + std::to_string(hold) + " s | " +
               Seen(all, fault_began, link_back) + " | " +
               (recovered ? std::to_string(Millis(*recovered)) + " ms" : "not within 15 s") +
               " | " + std::to_string(motion.left()));

  if (const char* logs = std::getenv("TORVIK_NETNS_LOGS"); logs && *logs) {
    // Everything the controller received and the server said, for a look
    // after a failure.
    const std::filesystem::path folder = std::filesystem::path(logs) / fault.name;
    std::filesystem::create_directories(folder);
    std::ofstream journal(folder / "controller-journal.txt");
    for (const std::string& line : Journal()) journal << line << "\n";
    std::ofstream answers_file(folder / "answers.txt");
    for (const Answer& answer : answers.All()) {
      answers_file << Millis(answer.sent - fault_began) << " " << Millis(answer.took()) << " "
                   << answer.client << " " << answer.member << " " << answer.error_number << " "
                   << answer.message << "\n";
    }
  }
  EXPECT_EQ(motion.left(), 0u) << "motion left running at the controller: " << motion.Describe()
                               << "\nthe controller's last motion commands:\n"
                               << MotionLines(Journal(), 400);
  EXPECT_TRUE(recovered) << "some reader got no good answer within 15 s of the link's return";
  if (recovered) {
    EXPECT_LE(*recovered, kRecoveryBound)
        << "the driver served again only " << Seconds(*recovered) << " s after the link's return";
  }
  EXPECT_TRUE(goto_after.ok()) << "a goto after the link's return: " << goto_after.message;
  EXPECT_TRUE(abort_after.ok()) << "its abort: " << abort_after.message;
  EXPECT_EQ(still_connected.value, "true")
      << "Connected after the fault: " << still_connected.message;

  // Each rule is checked over every answer and reported once, with the
  // count and the first answer that broke it: a storm's thousands of calls
  // would bury the report otherwise.
  const auto check = [&](const char* rule, const std::function<bool(const Answer&)>& applies,
                         const std::function<bool(const Answer&)>& holds) {
    std::size_t broken = 0;
    std::size_t checked = 0;
    const Answer* first = nullptr;
    for (const Answer& answer : all) {
      if (!applies(answer)) continue;
      ++checked;
      if (holds(answer)) continue;
      if (broken++ == 0) first = &answer;
    }
    EXPECT_EQ(broken, 0u) << broken << " of " << checked << " calls broke the rule: " << rule
                          << "; the first, " << first->client << "'s " << first->member << " sent "
                          << Millis(first->sent - fault_began) << " ms after the fault began, took "
                          << Millis(first->took()) << " ms and was told " << first->error_number
                          << " \"" << first->message << "\"";
    return checked;
  };
  const auto every = [](const Answer&) { return true; };
  check("every call is answered", every, [](const Answer& answer) { return answer.reached; });
  check("every call is answered within 10 s", every,
        [](const Answer& answer) { return answer.took() <= kAnswerBound; });
  if (fault.outage) {
    // Once the driver has had time to notice, a read that needs the
    // controller is told at once that it is gone, and which it is.
    const Clock::time_point noticed =
        fault_began + std::min<Clock::duration>(5s, (link_back - fault_began) / 2);
    const auto in_outage = [&](const Answer& answer) {
      return answer.sent >= noticed && answer.sent < link_back - 1s &&
             answer.member == "rightascension";
    };
    const std::size_t told =
        check("a read during the outage fails, within 3 s", in_outage, [](const Answer& answer) {
          return answer.reached && !answer.ok() && answer.took() <= kFailFastBound;
        });
    EXPECT_GT(told, 0u) << "no reader was told of the outage";
    check("the outage's error is not-connected (0x407) and names the controller", in_outage,
          [](const Answer& answer) {
            return answer.ok() || (answer.error_number == kAlpacaNotConnected &&
                                   answer.message.find(kControllerAddress) != std::string::npos);
          });
  }
}

void Nothing(FieldLink&) {}
void LoseTenPercent(FieldLink& test) {
  test.cable().Loss(10);
}
void LoseThirtyPercent(FieldLink& test) {
  test.cable().Loss(30);
}
void Partition(FieldLink& test) {
  test.cable().Partition();
}
void DelayAndJitter(FieldLink& test) {
  test.cable().Delay(100, 20);
}
void Heal(FieldLink& test) {
  test.cable().Heal();
}
void KillController(FieldLink& test) {
  test.KillController();
}
void RestartController(FieldLink& test) {
  test.StartController();
}
// The controller's end goes silent first, so nothing it sends as it dies
// (FIN, RST) gets out: the driver's connections are left half open.
void VanishWithoutFin(FieldLink& test) {
  test.cable().Partition();
  test.KillController();
}
void ReturnAfterVanishing(FieldLink& test) {
  test.StartController();
  test.cable().Heal();
}

std::string FaultName(const ::testing::TestParamInfo<Fault>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FieldLink,
    ::testing::Values(
        // The same storm on a good link: what the others are measured against.
        Fault{"GoodLink", "none (a good link)", Nothing, Nothing, 3, false, false},
        Fault{"LossOf10Percent", "10% of packets lost each way", LoseTenPercent, Heal, 8, false,
              true},
        Fault{"LossOf30Percent", "30% of packets lost each way", LoseThirtyPercent, Heal, 8, false,
              true},
        Fault{"DelayOf100MsWithJitter", "100 ms delay, 20 ms jitter each way", DelayAndJitter, Heal,
              8, false, true, Wire::Filtered},
        Fault{"PartitionOf30Seconds", "a 30 s partition (everything dropped)", Partition, Heal, 30,
              true, true},
        Fault{"ControllerKilledAndRestarted", "the controller killed, then restarted",
              KillController, RestartController, 5, true, true},
        Fault{"HalfOpenControllerGoneWithoutFin", "the controller gone without a FIN, then back",
              VanishWithoutFin, ReturnAfterVanishing, 8, true, true}),
    FaultName);

}  // namespace
}  // namespace torvik::netns
