// Every way the simulator can misbehave, against every kind of call a
// night's session makes, through the real server with a second client
// polling all the while. Each case: the call is answered within a bound
// that follows from the request time-out, what it says is true (a success
// is a command the controller carried out, a failure the documented
// error), Connected reads what it should, the other client is answered,
// the profile keeps its settings, and once the controller behaves again
// the same call succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/errors.hpp"
#include "server_fixture.hpp"
#include "sim/faults.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::HttpReply;
using testing::ReadEnvelope;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short, so that a hung controller costs little; every bound below is
// made from it.
constexpr std::chrono::milliseconds kRequestTimeout{400};
// The watchdog's wait for a transfer still running, then the requests of
// the longest call (a connect) each running into the time-out, and room
// for a slow machine under a sanitizer. A bound against hangs, not a
// measurement.
constexpr std::chrono::milliseconds kWatchdog{3000};
constexpr auto kBound = kWatchdog + 8 * kRequestTimeout + 4000ms;

// The calls a night's session makes.
enum class Call { Connect, Read, Slew, Abort, Pulse, Check };

const char* CallName(Call call) {
  switch (call) {
    case Call::Connect:
      return "Connect";
    case Call::Read:
      return "Read";
    case Call::Slew:
      return "Slew";
    case Call::Abort:
      return "Abort";
    case Call::Pulse:
      return "Pulse";
    case Call::Check:
      return "Check";
  }
  return "";
}

// How the controller misbehaves: faults on every request, or the
// controller going away and coming back, or restarting mid-slew.
enum class Scenario { Faults, Gone, RebootMidSlew };

struct Misbehaviour {
  const char* name;
  std::vector<std::string> faults;
  Scenario scenario = Scenario::Faults;
  // The calls' answers a client may get, by call. A success is checked
  // against the journal besides.
  std::set<std::int32_t> connect, read, slew, abort, pulse;
  // Connected after a connect, or after a call on a connected driver;
  // unset: either.
  std::optional<bool> connected_after_connect, connected_after_call;
  // The setup page's status after "&Check".
  const char* check_status = "Found";
};

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNotConnected = alpaca::kNotConnected;
constexpr std::int32_t kRefused = alpaca::kControllerRefused;
// A status that does not read (runtime error 5), a clock that does not
// (13).
constexpr std::int32_t kBadReply = alpaca::kInvalidProcedureCall;
constexpr std::int32_t kClockUnread = alpaca::kTypeMismatch;

// A controller that answers, just not well; one that does not answer at
// all; one that answers garbage: each a row.
const std::vector<Misbehaviour>& Misbehaviours() {
  static const std::vector<Misbehaviour> rows{
      {.name = "DelayWithinTheTimeout",
       .faults = {"delay:150"},
       .connect = {kOk},
       .read = {kOk},
       .slew = {kOk},
       .abort = {kOk},
       .pulse = {kOk},
       .connected_after_connect = true,
       .connected_after_call = true},
      {.name = "DelayPastTheTimeout",
       .faults = {"delay:1500"},
       .connect = {kNotConnected},
       .read = {kOk, kNotConnected},
       .slew = {kNotConnected, kRefused},
       .abort = {kNotConnected, kRefused},
       .pulse = {kNotConnected, kRefused},
       .connected_after_connect = false,
       .connected_after_call = false,
       .check_status = "Not found"},
      {.name = "Hang",
       .faults = {"hang"},
       .connect = {kNotConnected},
       .read = {kOk, kNotConnected},
       .slew = {kNotConnected, kRefused},
       .abort = {kNotConnected, kRefused},
       .pulse = {kNotConnected, kRefused},
       .connected_after_connect = false,
       .connected_after_call = false,
       .check_status = "Not found"},
      {.name = "Close",
       .faults = {"close"},
       .connect = {kNotConnected},
       .read = {kOk, kNotConnected},
       .slew = {kNotConnected, kRefused},
       .abort = {kNotConnected, kRefused},
       .pulse = {kNotConnected, kRefused},
       .connected_after_connect = false,
       .connected_after_call = false,
       .check_status = "Not found"},
      {.name = "HttpError",
       .faults = {"status:500"},
       .connect = {kNotConnected},
       .read = {kBadReply},
       .slew = {kBadReply, kRefused},
       .abort = {kRefused},
       .pulse = {kRefused},
       .connected_after_connect = false,
       .connected_after_call = true,
       .check_status = "Not found"},
      {.name = "NoComment",
       .faults = {"no-comment"},
       .connect = {kNotConnected},
       .read = {kBadReply},
       .slew = {kBadReply, kRefused},
       .abort = {kRefused},
       .pulse = {kRefused},
       .connected_after_connect = false,
       .connected_after_call = true,
       .check_status = "Not found"},
      {.name = "Garbage",
       .faults = {"garbage"},
       .connect = {kNotConnected},
       .read = {kOk, kNotConnected},
       .slew = {kNotConnected, kRefused},
       .abort = {kNotConnected, kRefused},
       .pulse = {kNotConnected, kRefused},
       .connected_after_connect = false,
       .connected_after_call = false,
       .check_status = "Not found"},
      {.name = "Body5000Bytes",
       .faults = {"large:5000"},
       .connect = {kOk},
       .read = {kOk},
       .slew = {kOk},
       .abort = {kOk},
       .pulse = {kOk},
       .connected_after_connect = true,
       .connected_after_call = true},
      {.name = "Body1MB",
       .faults = {"large:1000000"},
       .connect = {kOk},
       .read = {kOk},
       .slew = {kOk},
       .abort = {kOk},
       .pulse = {kOk},
       .connected_after_connect = true,
       .connected_after_call = true},
      {.name = "MalformedRA",
       .faults = {"malformed:RA"},
       .connect = {kBadReply},
       .read = {kBadReply},
       .slew = {kBadReply, kOk},
       .abort = {kOk},
       .pulse = {kOk},
       .connected_after_connect = true,
       .connected_after_call = true},
      {.name = "MalformedDEC",
       .faults = {"malformed:DEC"},
       .connect = {kBadReply},
       .read = {kBadReply},
       .slew = {kBadReply, kOk},
       .abort = {kOk},
       .pulse = {kOk},
       .connected_after_connect = true,
       .connected_after_call = true},
      {.name = "MalformedTime",
       .faults = {"malformed:time"},
       .connect = {kClockUnread},
       .read = {kClockUnread},
       .slew = {kClockUnread, kOk},
       .abort = {kOk},
       .pulse = {kOk},
       .connected_after_connect = true,
       .connected_after_call = true},
      {.name = "EverySecondDropped",
       .faults = {"drop:2"},
       .connect = {kOk, kNotConnected, kRefused},
       .read = {kOk, kNotConnected},
       .slew = {kOk, kNotConnected, kRefused},
       .abort = {kOk, kNotConnected, kRefused},
       .pulse = {kOk, kNotConnected, kRefused},
       .check_status = nullptr},
      {.name = "GoneAndBack",
       .scenario = Scenario::Gone,
       .connect = {kNotConnected},
       .read = {kOk, kNotConnected},
       .slew = {kNotConnected, kRefused},
       .abort = {kNotConnected, kRefused},
       .pulse = {kNotConnected, kRefused},
       .connected_after_connect = false,
       .connected_after_call = false,
       .check_status = "Not found"},
      // A request in flight when the controller goes down fails, and the
      // driver is disconnected until it has connected again by itself; a
      // status in "INIT" tells it of the restart, and it connects again at
      // once, so that a goto is refused (ERROR=MODE) only when it reached
      // the controller before any status did.
      {.name = "RebootMidSlew",
       .scenario = Scenario::RebootMidSlew,
       .connect = {kOk},
       .read = {kOk, kNotConnected},
       .slew = {kOk, kRefused, kNotConnected},
       .abort = {kOk, kNotConnected},
       .pulse = {kOk, kNotConnected},
       .connected_after_connect = true},
  };
  return rows;
}

struct Case {
  std::size_t row;
  Call call;
};

// For gtest's messages: the case's name rather than its bytes.
void PrintTo(const Case& c, std::ostream* out);

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (std::size_t row = 0; row < Misbehaviours().size(); ++row) {
    for (Call call :
         {Call::Connect, Call::Read, Call::Slew, Call::Abort, Call::Pulse, Call::Check}) {
      cases.push_back({row, call});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(Misbehaviours()[info.param.row].name) + "_" + CallName(info.param.call);
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << Misbehaviours()[c.row].name << " against " << CallName(c.call);
}

// Client B: reads the position and a name over and over on a connection
// of its own, and keeps what went wrong.
class Poller {
 public:
  explicit Poller(std::uint16_t port) : port_(port), thread_([this] { Run(); }) {}
  ~Poller() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  int answers() const { return answers_; }
  Clock::duration longest() const { return longest_; }

 private:
  void Run() {
    int transaction = 0;
    while (!stop_) {
      for (const char* member : {"rightascension", "name"}) {
        ++transaction;
        const auto start = Clock::now();
        HttpReply reply;
        try {
          AlpacaClient client(port_);
          reply = client.Get(Api(std::string(member) +
                                 "?ClientID=2&ClientTransactionID=" + std::to_string(transaction)));
        } catch (const std::exception& e) {
          Problem(std::string(member) + ": " + e.what());
          continue;
        }
        const auto took = Clock::now() - start;
        longest_ = std::max(longest_.load(), took);
        if (took > kBound) Problem(std::string(member) + " took past the bound");
        if (!reply.answered() || reply.status != 200) {
          Problem(std::string(member) + " unanswered: " + reply.error.message() + " " +
                  std::to_string(reply.status));
          continue;
        }
        boost::system::error_code error;
        const boost::json::value json = boost::json::parse(reply.body, error);
        const auto* number =
            json.is_object() ? json.as_object().if_contains("ErrorNumber") : nullptr;
        if (error || number == nullptr || !number->is_int64()) {
          Problem(std::string(member) + " answered without an envelope: " + reply.body);
          continue;
        }
        // Whatever the controller does, an answer is one the table knows.
        if (number->as_int64() == kOtherDriverError) {
          Problem(std::string(member) + " answered an unknown error: " + reply.body);
        }
        ++answers_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  void Problem(std::string text) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(text));
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_{0};
  std::atomic<Clock::duration> longest_{Clock::duration::zero()};
  std::mutex mutex_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

class AlpacaFaultInjection : public testing::ServerTest,
                             public ::testing::WithParamInterface<Case> {
 protected:
  // A slew of tens of seconds, so that one is still running when it should.
  // The mount starts away from 0 h and 0 degrees, where a spoiled field
  // would still read right.
  AlpacaFaultInjection()
      : ServerTest(sim::SimulatorOptions{
            .mount = {.slew_rate_deg_per_s = 2, .ra_hours = 5.5, .dec_degrees = 41.5}}) {
    SetSetting("Request Timeout", std::to_string(kRequestTimeout.count()));
    SetSetting("GuideRate", "2");
    // The position is read from the controller each time, not the cache.
    SetSetting("Polling Interval", "1");
    EnableSetupPage();
  }

  const Misbehaviour& row() const { return Misbehaviours()[GetParam().row]; }

  Envelope Put(const std::string& member, const std::string& form) {
    return ReadEnvelope(a_->Put(
        Api(member), form + "&ClientID=1&ClientTransactionID=" + std::to_string(++transaction_)));
  }
  Envelope Get(const std::string& member) {
    return ReadEnvelope(
        a_->Get(Api(member + "?ClientID=1&ClientTransactionID=" + std::to_string(++transaction_))));
  }
  bool Connected() {
    const Envelope connected = Get("connected");
    return connected.value && connected.value->is_bool() && connected.value->get_bool();
  }
  std::string SlewForm(double ra_offset, double declination) {
    char text[96];
    std::snprintf(text, sizeof text, "RightAscension=%.4f&Declination=%.1f",
                  std::fmod(ra_ + ra_offset, 24.0), declination);
    return text;
  }

  void OpenSetupPage() { page_.emplace(*a_); }
  // "&Check": the status label's text afterwards.
  std::string Check() { return page_ ? page_->Check() : std::string(); }

  std::vector<sim::JournalEntry> SentSince(std::uint64_t count) {
    std::vector<sim::JournalEntry> sent;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.sequence > count) sent.push_back(entry);
    }
    return sent;
  }
  // The command was received and answered as the controller answers.
  bool CarriedOut(const std::vector<sim::JournalEntry>& sent, std::string_view prefix) {
    for (const auto& entry : sent) {
      if (entry.command.starts_with(prefix) && entry.outcome == sim::Outcome::Answered &&
          entry.faults.find("garbage") == std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void Misbehave() {
    switch (row().scenario) {
      case Scenario::Faults: {
        std::vector<sim::Fault> faults;
        for (const std::string& text : row().faults) faults.push_back(sim::ParseFault(text));
        sim_.faults().Set(faults);
        break;
      }
      case Scenario::Gone:
        sim_.Stop();
        break;
      case Scenario::RebootMidSlew:
        sim_.Reboot();
        break;
    }
  }
  void Behave() {
    sim_.faults().Clear();
    if (row().scenario == Scenario::Gone) sim_.Resume();
  }

  std::unique_ptr<AlpacaClient> a_;
  std::optional<testing::SetupPageSession> page_;
  double ra_ = 0;
  int transaction_ = 0;
};

TEST_P(AlpacaFaultInjection, TheCallIsAnsweredTruthfullyAndTheDriverRecovers) {
  const Call call = GetParam().call;
  const Misbehaviour& m = row();
  a_ = std::make_unique<AlpacaClient>(port());
  const std::map<std::string, std::string> profile_before{
      {"IP Address", GetSetting("IP Address")},
      {"Port", GetSetting("Port")},
      {"Request Timeout", GetSetting("Request Timeout")},
      {"Polling Interval", GetSetting("Polling Interval")},
      {"GuideRate", GetSetting("GuideRate")}};

  if (call == Call::Check) OpenSetupPage();
  // Calls on a connected driver start from a connected one, with the
  // settle time out of the way; a slew is running for an abort to stop and
  // for the controller to restart in the middle of.
  const bool starts_connected =
      call != Call::Check && (call != Call::Connect || m.scenario == Scenario::RebootMidSlew);
  if (starts_connected) {
    ASSERT_EQ(Put("connected", "Connected=true").error_number, 0);
    ASSERT_EQ(Put("slewsettletime", "SlewSettleTime=0").error_number, 0);
    const Envelope ra = Get("rightascension");
    ASSERT_TRUE(ra.value && ra.value->is_number());
    ra_ = ra.value->to_number<double>();
    if (call == Call::Abort || m.scenario == Scenario::RebootMidSlew) {
      ASSERT_EQ(Put("slewtocoordinatesasync", SlewForm(0, 60)).error_number, 0);
      ASSERT_TRUE(sim_.Mount().slewing);
    }
  }

  Poller poller(port());
  Misbehave();
  // The cache has gone stale, so the call asks the controller.
  std::this_thread::sleep_for(150ms);
  const std::uint64_t journal_before = sim_.journal().Count();

  std::int32_t answer = -1;
  std::string message;
  std::string status;
  const auto start = Clock::now();
  const auto ask = [&](const Envelope& envelope) {
    answer = static_cast<std::int32_t>(envelope.error_number);
    message = envelope.error_message;
  };
  switch (call) {
    case Call::Connect:
      ask(Put("connected", "Connected=true"));
      break;
    case Call::Read:
      ask(Get("rightascension"));
      break;
    case Call::Slew:
      ask(Put("slewtocoordinatesasync", SlewForm(2, 40)));
      break;
    case Call::Abort:
      ask(Put("abortslew", ""));
      break;
    case Call::Pulse:
      ask(Put("pulseguide", "Direction=0&Duration=300"));
      break;
    case Call::Check:
      status = Check();
      break;
  }
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kBound) << "the call was not answered within its bound";
  const auto sent = SentSince(journal_before);

  // What it said, and that it was true.
  if (call == Call::Check) {
    if (m.check_status != nullptr) {
      EXPECT_EQ(status, m.check_status);
    }
  } else {
    const auto& allowed = call == Call::Connect ? m.connect
                          : call == Call::Read  ? m.read
                          : call == Call::Slew  ? m.slew
                          : call == Call::Abort ? m.abort
                                                : m.pulse;
    EXPECT_TRUE(allowed.contains(answer)) << "ErrorNumber " << answer << ": " << message;
  }
  // Read while the controller still misbehaves: once it behaves, the
  // driver may reconnect by itself at any moment (its clients still hold
  // the connection), and a read after that says nothing of the call.
  const bool connected_after_call = Connected();
  Behave();
  const bool connected = Connected();
  if (answer == kOk) {
    switch (call) {
      case Call::Connect:
        EXPECT_TRUE(connected) << "a connect that succeeded left the driver disconnected";
        break;
      case Call::Read:
        break;
      case Call::Slew:
        EXPECT_TRUE(CarriedOut(sent, "gotoradec?")) << "a slew reported sent was not";
        break;
      case Call::Abort:
        EXPECT_TRUE(CarriedOut(sent, "stop")) << "an abort reported done was not";
        EXPECT_FALSE(sim_.Mount().slewing) << "the abort reported success, the mount moves";
        break;
      case Call::Pulse:
        EXPECT_TRUE(CarriedOut(sent, "move?north=1")) << "a pulse reported done was not";
        EXPECT_TRUE(CarriedOut(sent, "move?north=0")) << "a pulse reported done never ended";
        break;
      case Call::Check:
        break;
    }
  } else if (call != Call::Check) {
    EXPECT_FALSE(message.empty()) << "an error without a description";
  }
  if (m.scenario == Scenario::RebootMidSlew && connected) {
    // The controller lost the slew when it restarted; once the cache has
    // gone, the driver says so, unless the call was a goto that went
    // through after the restart.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Get("slewing").value,
              boost::json::value(call == Call::Slew && answer == kOk && sim_.Mount().slewing));
  }
  if (call == Call::Pulse) {
    EXPECT_FALSE(sim_.Mount().Held(sim::Direction::North)) << "the guide motor runs on";
    EXPECT_EQ(Get("ispulseguiding").value, boost::json::value(false));
  }
  if (call == Call::Check) {
    if (m.check_status != nullptr) {
      EXPECT_EQ(connected, std::string(m.check_status) == "Found");
    }
  } else if (call == Call::Connect && !starts_connected) {
    if (m.connected_after_connect) {
      EXPECT_EQ(connected, *m.connected_after_connect);
    }
  } else if (m.connected_after_call) {
    EXPECT_EQ(connected_after_call, *m.connected_after_call);
  }

  // The controller behaves again: after a fresh connect the call succeeds.
  if (call == Call::Check) {
    EXPECT_EQ(Check(), "Found") << "no recovery";
  } else {
    Put("connected", "Connected=false");
    ASSERT_EQ(Put("connected", "Connected=true").error_number, 0) << "no recovery";
    if (call == Call::Abort) {
      ASSERT_EQ(Put("slewtocoordinatesasync", SlewForm(1, 50)).error_number, 0);
    }
    const std::uint64_t recovery_before = sim_.journal().Count();
    switch (call) {
      case Call::Connect:
        break;
      case Call::Read: {
        const Envelope ra = Get("rightascension");
        EXPECT_EQ(ra.error_number, 0) << ra.error_message;
        break;
      }
      case Call::Slew:
        EXPECT_EQ(Put("slewtocoordinatesasync", SlewForm(3, 30)).error_number, 0);
        break;
      case Call::Abort:
        EXPECT_EQ(Put("abortslew", "").error_number, 0);
        EXPECT_FALSE(sim_.Mount().slewing);
        break;
      case Call::Pulse:
        EXPECT_EQ(Put("pulseguide", "Direction=0&Duration=100").error_number, 0);
        EXPECT_TRUE(CarriedOut(SentSince(recovery_before), "move?north=0"));
        break;
      case Call::Check:
        break;
    }
    EXPECT_TRUE(Connected());
  }

  poller.Stop();
  for (const std::string& problem : poller.Problems()) ADD_FAILURE() << "client B: " << problem;
  EXPECT_GT(poller.answers(), 0) << "client B was never answered";
  for (const auto& [name, value] : profile_before) {
    EXPECT_EQ(GetSetting(name), value) << "the profile's " << name << " changed";
  }
  std::printf(
      "[ %s ] answer %d in %lld ms (%s)%s%s; client B: %d answers, longest %lld ms\n",
      CaseName({GetParam(), 0}).c_str(), answer,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      message.c_str(), status.empty() ? "" : " status ", status.c_str(), poller.answers(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(poller.longest()).count()));
}

INSTANTIATE_TEST_SUITE_P(Faults, AlpacaFaultInjection, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace torvik::alpaca
