// What calls running side by side share, and what they must not: a poll
// under way is shared by the readers that find the cache stale; answers
// given on the HTTP threads from what the driver published are never older
// than the last call's answer; a cached read with the trace on still goes
// to the driver, which traces it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "diag/switches.hpp"
#include "diag/trace.hpp"
#include "driver/setting_names.hpp"
#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;

class AlpacaSideBySide : public testing::ServerTest {
 protected:
  AlpacaSideBySide() : ServerTest(sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 2.0}}) {}

  std::size_t Sent(const std::string& command) {
    std::size_t count = 0;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.command == command) ++count;
    }
    return count;
  }
};

TEST_F(AlpacaSideBySide, ReadersOfAStaleCacheShareThePollUnderWay) {
  AlpacaClient setup = Client();
  Connect(setup);
  // The connect's status goes stale after the polling interval (tenths of
  // a second; 5 unless the profile says otherwise): every reader then finds
  // the cache so.
  const std::string stored = GetSetting(std::string(driver::settings::kPollingInterval));
  const int interval = stored.empty() ? 5 : std::stoi(stored);
  std::this_thread::sleep_for(std::chrono::milliseconds{interval * 100 + 50});
  sim_.faults().Set({sim::Fault::Delay(300, "getstatus")});
  const std::size_t before = Sent("getstatus");

  constexpr int kReaders = 20;
  std::atomic<int> ready{0};
  std::vector<double> answers(kReaders, -1);
  std::vector<std::int64_t> errors(kReaders, -1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      AlpacaClient own(port());
      ++ready;
      while (ready.load() < kReaders) std::this_thread::yield();
      const Envelope ra =
          ReadEnvelope(own.Get(Api("rightascension") + "?ClientID=" + std::to_string(100 + i)));
      errors[static_cast<std::size_t>(i)] = ra.error_number;
      if (ra.value && ra.value->is_number()) {
        answers[static_cast<std::size_t>(i)] = ra.value->to_number<double>();
      }
    });
  }
  for (auto& reader : readers) reader.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], 0) << "reader " << i;
    EXPECT_GE(answers[static_cast<std::size_t>(i)], 0.0) << "reader " << i;
  }
  // One poll in flight takes the readers that come meanwhile; those that
  // come after it has been answered start the next, which the rest share.
  const std::size_t polls = Sent("getstatus") - before;
  std::printf("[ shared   ] %d readers of a stale cache sent %zu getstatus\n", kReaders, polls);
  EXPECT_GE(polls, 1u);
  EXPECT_LE(polls, 4u) << "each reader sent a poll of its own";
}

TEST_F(AlpacaSideBySide, SlewingReadRightAfterASlewIsAnsweredTrueEveryTime) {
  AlpacaClient client = Client();
  Connect(client);
  ASSERT_EQ(ReadEnvelope(client.Put(Api("slewsettletime"), "SlewSettleTime=0")).error_number, 0);
  // A fresh status makes Slewing answerable without the apartment, so a
  // stale published answer would show here.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ReadEnvelope(client.Get(Api("slewing"))).error_number, 0);
    const std::string target = "RightAscension=" + std::to_string(6.0 + 0.25 * (i % 8)) +
                               "&Declination=" + std::to_string(10 + (i % 5) * 10);
    const Envelope slew = ReadEnvelope(client.Put(Api("slewtocoordinatesasync"), target));
    ASSERT_EQ(slew.error_number, 0) << slew.error_message;
    const Envelope slewing = ReadEnvelope(client.Get(Api("slewing")));
    ASSERT_TRUE(slewing.value && slewing.value->is_bool());
    EXPECT_TRUE(slewing.value->as_bool()) << "round " << i << ": a slew just commanded read idle";
    ASSERT_EQ(ReadEnvelope(client.Put(Api("abortslew"), "")).error_number, 0);
  }
}

TEST_F(AlpacaSideBySide, ACachedReadWithTheTraceOnIsStillTracedByTheDriver) {
  AlpacaClient client = Client();
  Connect(client);
  ASSERT_EQ(ReadEnvelope(client.Get(Api("rightascension"))).error_number, 0);
  // As the setup page's trace switch does: a call on the apartment.
  const auto set_trace = [this](bool on) {
    std::promise<void> done;
    apartment_.PostCall([&] {
      diag::ProcessSwitches().g_DebugOn = on;
      done.set_value();
    });
    done.get_future().wait();
  };
  set_trace(true);
  struct Off {
    std::function<void(bool)> set;
    ~Off() { set(false); }
  } off{set_trace};
  const auto cached_lines = [] {
    std::size_t count = 0;
    for (const std::string& line : diag::TraceList::Instance().Lines()) {
      if (line.find("PollMount") != std::string::npos && line.find("cached") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  // The answer published before the trace went on must not stand in for
  // the driver: the first read after the switch may poll, the second is
  // cached and traced.
  ASSERT_EQ(ReadEnvelope(client.Get(Api("rightascension"))).error_number, 0);
  const std::size_t before = cached_lines();
  ASSERT_EQ(ReadEnvelope(client.Get(Api("rightascension"))).error_number, 0);
  EXPECT_EQ(cached_lines(), before + 1) << "a cached read with the trace on left no trace line";
}

// A setup page's "&Check" runs on the apartment as any call does, but not
// through the device: what it changed must be published before its answer
// leaves too, or a client reading Connected at once may be answered from
// what was published while the connect was under way (seen under TSan,
// where the apartment is slow enough for the client to read first).
class AlpacaSideBySidePage : public AlpacaSideBySide {
 protected:
  AlpacaSideBySidePage() { EnableSetupPage(); }
};

TEST_F(AlpacaSideBySidePage, ConnectedReadRightAfterAFailedCheckIsFalse) {
  AlpacaClient client = Client();
  testing::SetupPageSession page(client);
  for (int round = 0; round < 10; ++round) {
    sim_.faults().Set({});
    ASSERT_EQ(page.Check(), "Found") << "round " << round;
    // The connect steps read true at their waits; the failed one ends false.
    sim_.faults().Set({sim::Fault::Status(404)});
    ASSERT_EQ(page.Check(), "Not found") << "round " << round;
    const Envelope connected = ReadEnvelope(client.Get(Api("connected")));
    ASSERT_TRUE(connected.value && connected.value->is_bool());
    EXPECT_FALSE(connected.value->as_bool())
        << "round " << round << ": Connected read true after the check failed";
  }
  sim_.faults().Set({});
}

}  // namespace
}  // namespace torvik::alpaca
