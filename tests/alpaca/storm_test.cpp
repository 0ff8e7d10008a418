// Storms: many clients on the one mount at once, each on a connection of
// its own with a ClientID of its own, through the real server on the
// simulator with its delay and hang faults, as a night with an imaging
// program, a guider, a planetarium and a script on one mount has them.
// What each call asked for is what reaches the controller, once, in the
// order the calls arrived; an abort goes ahead of the motion queued before
// it and that motion is cancelled; answers that need no controller do not
// wait for the line; a hung controller holds an abort up only for the
// watchdog and one time-out; a connect that fails fails for every client
// that joined it; a slew whose client has gone before it went out is not
// sent.
//
// The journal is the controller's side of the story: every command, in the
// order it arrived, stamped on the system clock, which is this process's
// clock too. The ServerTransactionID is the order in which the calls
// entered the server's line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alpaca/errors.hpp"
#include "platform/clock.hpp"
#include "platform/util.hpp"
#include "server_fixture.hpp"
#include "sim/faults.hpp"
#include "sim/journal.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Envelope;
using testing::ReadEnvelope;
using namespace std::chrono_literals;

// Bounds only a fault can exceed; bench/alpaca measures.
constexpr std::int64_t kAtOnceMs = 1000;  // an answer that needs no controller
// The watchdog's 3 s for the hung transfer, then the call's own request
// and its time-out of 3 s, and slack for a loaded machine.
constexpr std::int64_t kHungBoundMs = 8000;
// Waiting for the controller to see something a storm is about to send.
constexpr auto kSeenBound = 8s;

// Slews that are over almost as soon as they start, so that a storm's
// slews do not find each other still running.
constexpr double kFastSlew = 5000.0;

// ClientIDs of the storm's clients start here; the set-up client has none.
constexpr std::uint32_t kFirstClient = 100;

// The journal's scale: the simulator stamps with the system clock.
std::int64_t NowMs() {
  return platform::SystemClock::Instance().NowMs();
}

// A PUT or GET written as it goes on the wire, so that a client can send
// it, and hang up, without waiting for its answer.
std::string RawRequest(std::string_view method, std::string_view member, const std::string& form) {
  const std::string path = "/api/v1/telescope/0/" + std::string(member);
  if (method == "GET") {
    return "GET " + path + "?" + form + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  return "PUT " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Coordinates of client i's own, none the same as another's once the
// driver has written them to tenths of a minute.
struct Coordinates {
  double ra = 0;
  double dec = 0;
};

Coordinates ClientCoordinates(int i) {
  // Through the text the form carries, as the driver reads them.
  char ra[32];
  char dec[32];
  std::snprintf(ra, sizeof ra, "%.4f", std::fmod(i * 0.37, 24.0));
  std::snprintf(dec, sizeof dec, "%.4f", -70.0 + i * 2.7);
  return {std::stod(ra), std::stod(dec)};
}

std::string CoordinateForm(const Coordinates& at) {
  char text[96];
  std::snprintf(text, sizeof text, "RightAscension=%.4f&Declination=%.4f", at.ra, at.dec);
  return text;
}

// The command a slew ("gotoradec") or a sync ("align") to these coordinates
// sends: hours and degrees with "+" and tenths of a minute.
std::string CoordinateCommand(std::string_view verb, const Coordinates& at) {
  return std::string(verb) + "?RA=" + platform::HoursToHM(at.ra, "+", "", 1) +
         "&DEC=" + platform::DegreesToDM(at.dec, "+", "", 1);
}

// One client's call in a storm, and what the controller should see of it
// when it runs: its own command, or empty when it sends nothing of note.
struct StormCall {
  std::string method = "PUT";
  std::string member;
  std::string form;
  std::string command;
};

struct StormAnswer {
  Envelope envelope;
  std::int64_t sent_ms = 0;  // on the journal's scale
  std::int64_t answered_ms = 0;
  std::int64_t latency_ms() const { return answered_ms - sent_ms; }
};

// Each call on a thread of its own, with a connection and a ClientID
// (first_client + its index) of its own; all connect first and then send
// together.
class Storm {
 public:
  Storm(std::uint16_t port, std::vector<StormCall> calls, std::uint32_t first_client)
      : calls_(std::move(calls)),
        answers_(calls_.size()),
        connected_(static_cast<std::ptrdiff_t>(calls_.size())),
        written_(static_cast<std::ptrdiff_t>(calls_.size())) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      threads_.emplace_back([this, port, i, client_id = first_client + i] {
        const StormCall& call = calls_[i];
        std::optional<AlpacaClient> client;
        try {
          client.emplace(port);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "client " << client_id << " could not connect: " << error.what();
        }
        connected_.arrive_and_wait();
        const std::string form = call.form + (call.form.empty() ? "" : "&") +
                                 "ClientID=" + std::to_string(client_id) + "&ClientTransactionID=1";
        StormAnswer answer;
        answer.sent_ms = NowMs();
        if (client) client->Write(RawRequest(call.method, call.member, form));
        written_.count_down();
        if (client) answer.envelope = ReadEnvelope(client->ReadReply());
        answer.answered_ms = NowMs();
        std::lock_guard lock(mutex_);
        answers_[i] = std::move(answer);
        ++answered_;
        changed_.notify_all();
      });
    }
  }
  Storm(const Storm&) = delete;
  Storm& operator=(const Storm&) = delete;
  ~Storm() {
    for (std::thread& thread : threads_) thread.join();
  }

  // Every request is on its way.
  void WaitUntilWritten() { written_.wait(); }
  bool Over() {
    std::lock_guard lock(mutex_);
    return answered_ == calls_.size();
  }
  // Whether every answer came within the limit.
  bool WaitUntilOver(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answered_ == calls_.size(); });
  }
  // Every answer; the client's own guard ends a call that never answers.
  std::vector<StormAnswer> Answers() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  const std::vector<StormCall> calls_;
  std::vector<StormAnswer> answers_;
  std::latch connected_;
  std::latch written_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
};

// What a storm found wrong, kept to a few lines however many calls went
// wrong the same way.
class Findings {
 public:
  explicit Findings(std::string what) : what_(std::move(what)) {}
  void Add(std::string line) {
    if (lines_.size() < kShown) lines_.push_back(std::move(line));
    ++count_;
  }
  std::size_t count() const { return count_; }
  std::string Report() const {
    std::string text = std::to_string(count_) + " " + what_ + ":";
    for (const std::string& line : lines_) text += "\n  " + line;
    if (count_ > lines_.size()) text += "\n  ...";
    return text;
  }

 private:
  static constexpr std::size_t kShown = 8;
  std::string what_;
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
};

::testing::AssertionResult None(const Findings& findings) {
  if (findings.count() == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << findings.Report();
}

std::string EntryText(const sim::JournalEntry& entry) {
  return "#" + std::to_string(entry.sequence) + " " + entry.command + " at " +
         std::to_string(entry.time_ms) + " ms";
}

bool IsMotion(const std::string& command) {
  return command.starts_with("gotoradec?") || command.starts_with("align?") ||
         (command.starts_with("move?") && command.ends_with("=1")) || command == "home?home" ||
         command.starts_with("setspeed?");
}

class StormTest : public testing::ServerTest {
 protected:
  StormTest() : ServerTest(sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = kFastSlew}}) {
    options_.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
      logged_.notify_all();
    };
  }

  // The set-up client connects the driver and goes; the storm's clients
  // then share its connection.
  void ConnectFirst() {
    AlpacaClient setup = Client();
    Connect(setup);
  }

  std::vector<sim::JournalEntry> Since(std::uint64_t mark) const {
    std::vector<sim::JournalEntry> entries;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.sequence > mark) entries.push_back(entry);
    }
    return entries;
  }

  // The first entry after `mark` that satisfies `is`, waiting for it.
  template <class Predicate>
  std::optional<sim::JournalEntry> WaitForEntry(std::uint64_t mark, Predicate is) const {
    const auto deadline = std::chrono::steady_clock::now() + kSeenBound;
    do {
      for (const auto& entry : Since(mark)) {
        if (is(entry)) return entry;
      }
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Waits until `count` log lines contain `text`.
  bool WaitForLogLines(std::string_view text, std::size_t count) {
    std::unique_lock lock(log_mutex_);
    return logged_.wait_for(lock, kSeenBound, [&] { return LogLines(text) >= count; });
  }
  std::size_t CountLogLines(std::string_view text) {
    std::lock_guard lock(log_mutex_);
    return LogLines(text);
  }

 private:
  std::size_t LogLines(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  std::mutex log_mutex_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
};

// ---- Slew and sync storms --------------------------------------------------

struct CoordinateStormCase {
  const char* name;
  const char* member;
  const char* verb;
  int clients;
  // How long the controller takes over each slew or sync: the storm's
  // calls queue behind each other, and the whole storm lasts about
  // clients * delay.
  std::int64_t delay_ms;
};
void PrintTo(const CoordinateStormCase& row, std::ostream* out) {
  *out << row.name;
}

class AlpacaCoordinateStorm : public StormTest,
                              public ::testing::WithParamInterface<CoordinateStormCase> {};

// Each client's slew (or sync) sets the targets and sends them. Letting
// other calls run inside one call's waits sent the targets another call
// had set meanwhile (and reported success), sent one call's coordinates
// several times and others' never, and sent them in reverse order.
TEST_P(AlpacaCoordinateStorm, EveryCallSendsItsOwnCoordinatesOnceInArrivalOrder) {
  const CoordinateStormCase& c = GetParam();
  ConnectFirst();
  ASSERT_FALSE(HasFatalFailure());
  sim_.faults().Set({sim::Fault::Delay(c.delay_ms, c.verb)});
  const std::uint64_t mark = sim_.journal().Count();

  std::vector<StormCall> calls;
  std::map<std::string, std::size_t> call_of;  // by the command it sends
  for (int i = 1; i <= c.clients; ++i) {
    const Coordinates at = ClientCoordinates(i);
    calls.push_back(
        {.member = c.member, .form = CoordinateForm(at), .command = CoordinateCommand(c.verb, at)});
    call_of[calls.back().command] = calls.size() - 1;
  }
  ASSERT_EQ(call_of.size(), calls.size()) << "two clients were given the same coordinates";
  Storm storm(port(), calls, kFirstClient);
  const std::vector<StormAnswer> answers = storm.Answers();

  const std::string prefix = std::string(c.verb) + "?";
  Findings strangers("commands that carry no call's coordinates");
  std::vector<std::vector<sim::JournalEntry>> sent(calls.size());
  struct Arrival {
    std::int64_t server_transaction_id;
    std::size_t call;
    sim::JournalEntry entry;
  };
  std::vector<Arrival> arrivals;  // in the controller's order
  for (const auto& entry : Since(mark)) {
    if (!entry.command.starts_with(prefix)) continue;
    const auto found = call_of.find(entry.command);
    if (found == call_of.end()) {
      strangers.Add(EntryText(entry));
      continue;
    }
    sent[found->second].push_back(entry);
    arrivals.push_back(
        {answers[found->second].envelope.server_transaction_id, found->second, entry});
  }

  Findings repeated("calls whose coordinates reached the controller more than once");
  Findings lost("calls that succeeded but whose coordinates never reached the controller");
  Findings failed_but_sent("calls that failed but whose coordinates reached the controller");
  int succeeded = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Envelope& answer = answers[i].envelope;
    const std::string who =
        "client " + std::to_string(kFirstClient + i) + " (ServerTransactionID " +
        std::to_string(answer.server_transaction_id) + ", " + calls[i].command + ")";
    if (sent[i].size() > 1) {
      std::string times;
      for (const auto& entry : sent[i]) times += " #" + std::to_string(entry.sequence);
      repeated.Add(who + " sent" + times);
    }
    if (answer.error_number == 0) {
      ++succeeded;
      if (sent[i].empty()) lost.Add(who);
    } else if (!sent[i].empty()) {
      failed_but_sent.Add(who + ": " + answer.error_message);
    }
  }
  Findings out_of_order("commands that reached the controller before an earlier call's");
  for (std::size_t k = 1; k < arrivals.size(); ++k) {
    if (arrivals[k].server_transaction_id < arrivals[k - 1].server_transaction_id) {
      out_of_order.Add(EntryText(arrivals[k].entry) + " of ServerTransactionID " +
                       std::to_string(arrivals[k].server_transaction_id) + " after " +
                       EntryText(arrivals[k - 1].entry) + " of " +
                       std::to_string(arrivals[k - 1].server_transaction_id));
    }
  }
  std::printf("[ storm    ] %d %s calls: %d succeeded, %zu %s commands sent\n", c.clients, c.member,
              succeeded, arrivals.size() + strangers.count(), c.verb);
  EXPECT_TRUE(None(strangers));
  EXPECT_TRUE(None(repeated));
  EXPECT_TRUE(None(lost));
  EXPECT_TRUE(None(failed_but_sent));
  EXPECT_TRUE(None(out_of_order));
  EXPECT_GT(succeeded, 0) << "no call of the storm succeeded";
}

INSTANTIATE_TEST_SUITE_P(
    Storms, AlpacaCoordinateStorm,
    ::testing::Values(
        CoordinateStormCase{"Slew10Clients", "slewtocoordinatesasync", "gotoradec", 10, 300},
        CoordinateStormCase{"Slew50Clients", "slewtocoordinatesasync", "gotoradec", 50, 100},
        CoordinateStormCase{"Sync10Clients", "synctocoordinates", "align", 10, 300},
        CoordinateStormCase{"Sync50Clients", "synctocoordinates", "align", 50, 100}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- A mixed storm with aborts ------------------------------------------------

struct AbortStormCase {
  const char* name;
  int clients;  // besides the aborts
  int aborts;
  std::int64_t delay_ms;  // on every request
};
void PrintTo(const AbortStormCase& row, std::ostream* out) {
  *out << row.name;
}

class AlpacaAbortStorm : public StormTest, public ::testing::WithParamInterface<AbortStormCase> {};

// What client i of a mixed storm does: slews and syncs to its own
// coordinates, pulses, a guide-rate write and one homing run.
StormCall MixedCall(int i) {
  static constexpr const char* kWords[] = {"north", "south", "east", "west"};
  const Coordinates at = ClientCoordinates(i);
  switch (i % 10) {
    case 1:
    case 4:
    case 8:
      return {.member = "slewtocoordinatesasync",
              .form = CoordinateForm(at),
              .command = CoordinateCommand("gotoradec", at)};
    case 2:
    case 6:
      return {.member = "synctocoordinates",
              .form = CoordinateForm(at),
              .command = CoordinateCommand("align", at)};
    case 3:
    case 5:
    case 9: {
      const int direction = (i / 3) % 4;
      return {.member = "pulseguide",
              .form = "Direction=" + std::to_string(direction) + "&Duration=100",
              .command = "move?" + std::string(kWords[direction]) + "=1"};
    }
    case 7:
      // 0.05 degrees a second is guide speed index 1.
      return {.member = "guideratedeclination",
              .form = "GuideRateDeclination=0.05",
              .command = "setspeed?speed=1"};
    default:
      if (i == 10) return {.member = "findhome", .form = "", .command = "home?home"};
      return {.member = "slewtocoordinatesasync",
              .form = CoordinateForm(at),
              .command = CoordinateCommand("gotoradec", at)};
  }
}

// Slews, syncs, pulses, a guide-rate write and a homing run queue for a
// slow controller; one or two clients abort meanwhile. An abort's stop
// goes ahead of every motion command queued before it, and that motion is
// cancelled: no motion of a call that arrived before the abort reaches the
// controller once the abort has come, ahead of its stop or after it (bar
// the one already on its way), and the cancelled calls fail. Queued behind
// the others' calls, the abort's stop went out seconds late, after the
// motion it was meant to stop.
TEST_P(AlpacaAbortStorm, AbortStopGoesAheadOfQueuedMotionAndCancelsIt) {
  const AbortStormCase& c = GetParam();
  ConnectFirst();
  ASSERT_FALSE(HasFatalFailure());
  sim_.faults().Set({sim::Fault::Delay(c.delay_ms)});
  const std::uint64_t mark = sim_.journal().Count();

  std::vector<StormCall> calls;
  for (int i = 1; i <= c.clients; ++i) calls.push_back(MixedCall(i));
  Storm storm(port(), calls, kFirstClient);
  storm.WaitUntilWritten();
  ASSERT_TRUE(WaitForEntry(mark, [](const auto& entry) { return IsMotion(entry.command); }))
      << "the storm's motion never reached the controller";

  // The aborts, while the storm's motion is still queued.
  std::vector<std::unique_ptr<Storm>> aborts;
  for (int k = 0; k < c.aborts; ++k) {
    if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds{3 * c.delay_ms});
    aborts.push_back(std::make_unique<Storm>(
        port(), std::vector<StormCall>{{.member = "abortslew", .form = "", .command = "stop"}},
        kFirstClient + static_cast<std::uint32_t>(c.clients + k)));
    aborts.back()->WaitUntilWritten();
  }
  const std::vector<StormAnswer> answers = storm.Answers();
  std::vector<StormAnswer> abort_answers;
  for (auto& aborter : aborts) abort_answers.push_back(aborter->Answers().front());
  const std::vector<sim::JournalEntry> journal = Since(mark);

  // Which calls could have sent each command.
  std::map<std::string, std::vector<std::size_t>> calls_of;
  for (std::size_t i = 0; i < calls.size(); ++i) calls_of[calls[i].command].push_back(i);
  const auto stid = [&](std::size_t i) { return answers[i].envelope.server_transaction_id; };
  const auto who = [&](std::size_t i) {
    return "client " + std::to_string(kFirstClient + i) + " (" + calls[i].member + ", ID " +
           std::to_string(stid(i)) + ", error " + std::to_string(answers[i].envelope.error_number) +
           ")";
  };

  // A success is a command sent, and so a call the abort cancelled
  // fails: as many successes of a command as times it reached the
  // controller, at most.
  Findings unsent_successes("successes without their command sent");
  std::map<std::string, std::size_t> sends;
  for (const auto& entry : journal) {
    if (IsMotion(entry.command)) ++sends[entry.command];
  }
  for (const auto& [command, group] : calls_of) {
    std::size_t successes = 0;
    for (const std::size_t i : group) successes += answers[i].envelope.error_number == 0;
    if (successes > sends[command]) {
      unsent_successes.Add(std::to_string(successes) + " successes of " + command + ", sent " +
                           std::to_string(sends[command]) + " times; e.g. " + who(group.front()));
    }
  }
  EXPECT_TRUE(None(unsent_successes));

  for (int k = 0; k < c.aborts; ++k) {
    SCOPED_TRACE("abort " + std::to_string(k + 1));
    const StormAnswer& aborting = abort_answers[static_cast<std::size_t>(k)];
    const std::int64_t abort_id = aborting.envelope.server_transaction_id;
    EXPECT_EQ(aborting.envelope.error_number, 0) << aborting.envelope.error_message;
    const auto stop = std::find_if(journal.begin(), journal.end(), [&](const auto& entry) {
      return entry.command == "stop" && entry.time_ms >= aborting.sent_ms;
    });
    if (stop == journal.end()) {
      ADD_FAILURE() << "the abort's stop never reached the controller";
      continue;
    }
    // Motion that reached the controller after the abort was sent, ahead
    // of its stop or after it: a call's that arrived after the abort, or
    // else one the abort should have gone ahead of and cancelled.
    const auto stop_at = static_cast<std::size_t>(stop - journal.begin());
    std::map<std::string, std::vector<std::size_t>> since_abort;  // journal indexes
    for (std::size_t n = 0; n < journal.size(); ++n) {
      if (IsMotion(journal[n].command) && journal[n].time_ms >= aborting.sent_ms) {
        since_abort[journal[n].command].push_back(n);
      }
    }
    Findings past_the_abort("motion commands of calls from before the abort sent after it came");
    std::size_t ahead_of_stop = 0;
    std::size_t earlier_calls = 0;
    std::size_t cancelled = 0;
    for (const auto& [command, group] : calls_of) {
      std::size_t later = 0;
      std::size_t earlier_successes = 0;
      std::size_t earlier = 0;
      for (const std::size_t i : group) {
        if (stid(i) > abort_id) {
          ++later;
        } else {
          ++earlier;
          earlier_successes += answers[i].envelope.error_number == 0;
        }
      }
      earlier_calls += earlier;
      cancelled += earlier - earlier_successes;
      // The calls from after the abort are behind its stop: the latest
      // sends of a command are theirs.
      const std::vector<std::size_t>& sent = since_abort[command];
      for (std::size_t s = 0; s + later < sent.size(); ++s) {
        const bool ahead = sent[s] < stop_at;
        ahead_of_stop += ahead;
        std::string line = EntryText(journal[sent[s]]) + (ahead ? ", ahead of" : ", after") +
                           " the stop #" + std::to_string(stop->sequence);
        if (group.size() == 1) line += ", of " + who(group.front());
        past_the_abort.Add(line);
      }
    }
    // The command already on its way when the abort came is let be.
    EXPECT_LE(past_the_abort.count(), 1u) << past_the_abort.Report();

    std::printf(
        "[ storm    ] abort %d (ID %lld): stop %lld ms after it was sent; %zu calls before it, "
        "%zu failed; %zu of their motion commands went out after it came, %zu ahead of the "
        "stop\n",
        k + 1, static_cast<long long>(abort_id),
        static_cast<long long>(stop->time_ms - aborting.sent_ms), earlier_calls, cancelled,
        past_the_abort.count(), ahead_of_stop);
  }
}

INSTANTIATE_TEST_SUITE_P(Storms, AlpacaAbortStorm,
                         ::testing::Values(AbortStormCase{"10Clients", 10, 1, 120},
                                           AbortStormCase{"50Clients", 50, 2, 40}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Answers that need no controller ---------------------------------------------

struct LineBusyCase {
  const char* name;
  int clients;
  std::vector<sim::Fault> faults;
};
void PrintTo(const LineBusyCase& row, std::ostream* out) {
  *out << row.name;
}

class AlpacaNoWaitForTheLine : public StormTest,
                               public ::testing::WithParamInterface<LineBusyCase> {};

// While a storm of syncs keeps the line busy, the names, flags and settings
// the driver knows without the controller answer at once. Calls let in
// inside other calls' waits, four deep at most, queued behind the storm:
// GET name waited for the controller's answers to others.
TEST_P(AlpacaNoWaitForTheLine, AnswersThatNeedNoControllerDoNotWaitForTheLine) {
  const LineBusyCase& c = GetParam();
  ConnectFirst();
  ASSERT_FALSE(HasFatalFailure());
  sim_.faults().Set(c.faults);
  const std::uint64_t mark = sim_.journal().Count();
  std::vector<StormCall> syncs;
  for (int i = 1; i <= c.clients; ++i) {
    const Coordinates at = ClientCoordinates(i);
    syncs.push_back({.member = "synctocoordinates",
                     .form = CoordinateForm(at),
                     .command = CoordinateCommand("align", at)});
  }
  Storm storm(port(), syncs, kFirstClient);
  ASSERT_TRUE(
      WaitForEntry(mark, [](const auto& entry) { return entry.command.starts_with("align?"); }));

  // A storm of readers too: three for each member, all at once.
  const std::vector<std::string> members = {
      "name",           "description",    "driverinfo",    "driverversion",    "interfaceversion",
      "canslew",        "canslewasync",   "cansync",       "canpulseguide",    "canfindhome",
      "ispulseguiding", "slewsettletime", "alignmentmode", "cansetguiderates", "supportedactions"};
  constexpr int kRounds = 3;
  std::vector<StormCall> reads;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& member : members) reads.push_back({.method = "GET", .member = member});
  }
  Storm readers(port(), reads, kFirstClient + 1000);
  // Past this the readers were not answered at once anyway: the storm is
  // ended so that they are, and are seen late.
  readers.WaitUntilOver(std::chrono::milliseconds{3 * kAtOnceMs});
  const bool storm_on = !storm.Over();
  sim_.faults().Clear();
  sim_.Stop();
  const std::vector<StormAnswer> read = readers.Answers();
  storm.Answers();

  Findings waited("answers that waited for the line");
  Findings refused("reads refused");
  std::string latencies;
  std::int64_t slowest = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::string what =
        reads[i].member + " after " + std::to_string(read[i].latency_ms()) + " ms";
    if (read[i].envelope.error_number != 0)
      refused.Add(what + ": " + read[i].envelope.error_message);
    if (read[i].latency_ms() >= kAtOnceMs) waited.Add(what);
    slowest = std::max(slowest, read[i].latency_ms());
    if (i < members.size()) {
      latencies += " " + reads[i].member + "=" + std::to_string(read[i].latency_ms());
    }
  }
  std::printf("[ storm    ] %s: slowest of %zu reads %lld ms; the first of each (ms):%s\n", c.name,
              read.size(), static_cast<long long>(slowest), latencies.c_str());
  EXPECT_TRUE(None(refused));
  EXPECT_TRUE(None(waited));
  EXPECT_TRUE(storm_on) << "the storm was over before the readers were answered: nothing shown";
}

INSTANTIATE_TEST_SUITE_P(
    Storms, AlpacaNoWaitForTheLine,
    ::testing::Values(LineBusyCase{"DelayedController", 12, {sim::Fault::Delay(250, "align")}},
                      LineBusyCase{"HungController", 6, {sim::Fault::Hang("align")}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- A hung controller ---------------------------------------------------------------

struct HungCase {
  const char* name;
  std::vector<sim::Fault> faults;
};
void PrintTo(const HungCase& row, std::ostream* out) {
  *out << row.name;
}

class AlpacaHungStorm : public StormTest, public ::testing::WithParamInterface<HungCase> {};

// A slew hangs at the controller. An abort and a position read sent then
// are answered within the watchdog's 3 s and a request time-out, and the
// abort's stop reaches the controller, whether it is answered or hangs in
// turn. (With every command hung, the read's own poll would add a third
// wait behind the stop's: no bound short of that holds.)
TEST_P(AlpacaHungStorm, AbortAndReadComeBackWithinTheWatchdogAndATimeout) {
  const HungCase& c = GetParam();
  ConnectFirst();
  ASSERT_FALSE(HasFatalFailure());
  sim_.faults().Set(c.faults);
  const std::uint64_t mark = sim_.journal().Count();
  const Coordinates at = ClientCoordinates(1);
  Storm slew(port(), {{.member = "slewtocoordinatesasync", .form = CoordinateForm(at)}},
             kFirstClient);
  ASSERT_TRUE(WaitForEntry(mark, [](const auto& entry) {
    return entry.outcome == sim::Outcome::Hung;
  })) << "nothing hung";
  // The status from before is too old to answer the read: it needs the line.
  std::this_thread::sleep_for(600ms);
  Storm others(port(),
               {{.member = "abortslew", .form = "", .command = "stop"},
                {.method = "GET", .member = "rightascension"}},
               kFirstClient + 1);
  const std::vector<StormAnswer> answers = others.Answers();
  EXPECT_LT(answers[0].latency_ms(), kHungBoundMs) << "the abort";
  EXPECT_LT(answers[1].latency_ms(), kHungBoundMs) << "the read";
  const auto stop = WaitForEntry(mark, [&](const auto& entry) {
    return entry.command == "stop" && entry.time_ms >= answers[0].sent_ms;
  });
  EXPECT_TRUE(stop) << "the abort's stop never reached the controller";
  std::printf(
      "[ storm    ] %s: abort %lld ms (error %lld), read %lld ms (error %lld), stop %s\n", c.name,
      static_cast<long long>(answers[0].latency_ms()),
      static_cast<long long>(answers[0].envelope.error_number),
      static_cast<long long>(answers[1].latency_ms()),
      static_cast<long long>(answers[1].envelope.error_number),
      stop ? (std::to_string(stop->time_ms - answers[0].sent_ms) + " ms after").c_str() : "never");
  sim_.faults().Clear();
  sim_.Stop();
  slew.Answers();
}

INSTANTIATE_TEST_SUITE_P(Storms, AlpacaHungStorm,
                         ::testing::Values(HungCase{"HungSlew", {sim::Fault::Hang("gotoradec")}},
                                           HungCase{"HungSlewAndStop",
                                                    {sim::Fault::Hang("gotoradec"),
                                                     sim::Fault::Hang("stop")}}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Joining a connect under way ---------------------------------------------------

using AlpacaConnectStorm = StormTest;

// Client A's connect waits for a slow "start" that then fails; nine more
// clients ask to connect meanwhile. A client that joined a connect under
// way was told it had connected, and held the mount that no one had.
TEST_F(AlpacaConnectStorm, ClientsThatJoinAConnectThatFailsFailTooAndHoldNothing) {
  // A page without the controller's comment, late: "start" did not answer.
  sim_.faults().Set({sim::Fault::Delay(800, "start"), sim::Fault::Status(500, "start")});
  server();
  const std::uint64_t mark = sim_.journal().Count();
  Storm first(port(), {{.member = "connected", .form = "Connected=true"}}, kFirstClient);
  ASSERT_TRUE(WaitForEntry(mark, [](const auto& entry) { return entry.command == "start"; }));
  std::vector<StormCall> joining(9, StormCall{.member = "connected", .form = "Connected=true"});
  Storm joiners(port(), joining, kFirstClient + 1);
  const StormAnswer a = first.Answers().front();
  const std::vector<StormAnswer> joined = joiners.Answers();

  EXPECT_NE(a.envelope.error_number, 0) << "the connect that failed succeeded";
  Findings told_connected("clients that joined the failed connect and were told it succeeded");
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i].envelope.error_number == 0) {
      told_connected.Add("client " + std::to_string(kFirstClient + 1 + i) + " after " +
                         std::to_string(joined[i].latency_ms()) + " ms");
    }
  }
  EXPECT_TRUE(None(told_connected));
  std::printf("[ storm    ] connect failed after %lld ms; %zu of %zu joiners told it succeeded\n",
              static_cast<long long>(a.latency_ms()), told_connected.count(), joined.size());

  // No one holds the mount: anyone may disconnect it, and it reads
  // disconnected.
  AlpacaClient other = Client();
  const Envelope disconnect =
      ReadEnvelope(other.Put(testing::Api("connected"), "Connected=false&ClientID=9"));
  EXPECT_NE(disconnect.error_number, kInvalidOperation)
      << "a client that joined the failed connect still holds the mount: "
      << disconnect.error_message;
  const Envelope connected = ReadEnvelope(other.Get(testing::Api("connected?ClientID=9")));
  ASSERT_TRUE(connected.value && connected.value->is_bool());
  EXPECT_FALSE(connected.value->get_bool());
  EXPECT_EQ(Describe().connection_holders, std::vector<std::uint32_t>{});
}

// ---- Abandoned calls ----------------------------------------------------------------

using AlpacaAbandonedStorm = StormTest;

// The line is held by a slow command; five clients ask for slews and,
// while their calls wait for the line, hang up at once. A call let in
// inside another's wait had started, so its client's hang-up was ignored
// and its goto was sent more than a second after its client had gone.
TEST_F(AlpacaAbandonedStorm, SlewsWhoseClientsHungUpBeforeTheirGotoWentOutAreNeverSent) {
  ConnectFirst();
  ASSERT_FALSE(HasFatalFailure());
  sim_.faults().Set({sim::Fault::Delay(1500, "hold")});
  const std::uint64_t mark = sim_.journal().Count();
  Storm hold(port(), {{.member = "commandblind", .form = "Command=hold&Raw=true"}}, kFirstClient);
  ASSERT_TRUE(WaitForEntry(mark, [](const auto& entry) { return entry.command == "hold"; }));

  constexpr int kGone = 5;
  std::vector<std::string> commands;
  std::vector<std::int64_t> gone_ms;
  {
    std::vector<std::unique_ptr<AlpacaClient>> clients;
    for (int i = 1; i <= kGone; ++i) clients.push_back(std::make_unique<AlpacaClient>(port()));
    for (int i = 1; i <= kGone; ++i) {
      const Coordinates at = ClientCoordinates(i);
      commands.push_back(CoordinateCommand("gotoradec", at));
      clients[static_cast<std::size_t>(i - 1)]->Write(
          RawRequest("PUT", "slewtocoordinatesasync",
                     CoordinateForm(at) +
                         "&ClientID=" + std::to_string(kFirstClient + static_cast<unsigned>(i))));
    }
    // Long enough for the calls to have begun, well short of the hold.
    std::this_thread::sleep_for(300ms);
    for (auto& client : clients) {
      client.reset();
      gone_ms.push_back(NowMs());
    }
  }
  EXPECT_TRUE(WaitForLogLines("hung up while its call waited", kGone))
      << "the server did not see the clients go";
  const StormAnswer held = hold.Answers().front();
  EXPECT_EQ(held.envelope.error_number, 0) << held.envelope.error_message;
  // Anything the five left in line goes out ahead of this.
  AlpacaClient stays = Client();
  EXPECT_EQ(ReadEnvelope(
                stays.Put(testing::Api("commandstring"), "Command=getstatus&Raw=false&ClientID=1"))
                .error_number,
            0);
  std::this_thread::sleep_for(300ms);

  Findings sent_after_gone("gotos sent after their client had gone");
  for (const auto& entry : Since(mark)) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (entry.command == commands[i] && entry.time_ms >= gone_ms[i]) {
        sent_after_gone.Add(EntryText(entry) + ", " + std::to_string(entry.time_ms - gone_ms[i]) +
                            " ms after client " + std::to_string(kFirstClient + 1 + i) +
                            " hung up");
      }
    }
  }
  std::printf("[ storm    ] %zu of %d abandoned slews sent; %zu dropped before they started\n",
              sent_after_gone.count(), kGone,
              CountLogLines("its client hung up before it started"));
  EXPECT_TRUE(None(sent_after_gone));
}

}  // namespace
}  // namespace torvik::alpaca
