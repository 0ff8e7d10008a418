// Calls whose clients have gone. Five slews whose clients hung up within a
// second all ran, the last 12 s after its client had left: a client that
// gives up and retries piled up stale motion. A call still waiting for its
// turn when its client hangs up is dropped; one already started runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"

namespace torvik::alpaca {
namespace {

using testing::AlpacaClient;
using testing::Api;
using testing::Envelope;
using testing::ReadEnvelope;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds{10};

class AlpacaAbandonedCalls : public testing::ServerTest {
 protected:
  AlpacaAbandonedCalls() : ServerTest(sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 20}}) {
    options_.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }

  // Waits until `count` log lines contain `text`.
  bool WaitForLines(const std::string& text, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return Count(text) >= count; });
  }
  std::size_t Lines(const std::string& text) {
    std::lock_guard lock(mutex_);
    return Count(text);
  }

  std::size_t Gotos() {
    std::size_t count = 0;
    for (const auto& entry : sim_.journal().Entries()) {
      if (entry.command.rfind("gotoradec", 0) == 0) ++count;
    }
    return count;
  }

  static std::string SlewForm(double ra, double dec) {
    char text[96];
    std::snprintf(text, sizeof text, "RightAscension=%.4f&Declination=%.1f", ra, dec);
    return text;
  }

  static std::string RawPut(const std::string& member, const std::string& form) {
    return "PUT /api/v1/telescope/0/" + member +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
  }

 private:
  std::size_t Count(const std::string& text) const {
    std::size_t count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST_F(AlpacaAbandonedCalls, SlewsWhoseClientsHungUpBeforeTheyStartedDoNotRun) {
  AlpacaClient setup = Client();
  Connect(setup);
  ASSERT_EQ(ReadEnvelope(setup.Put(Api("slewsettletime"), "SlewSettleTime=0")).error_number, 0);
  const Envelope ra = ReadEnvelope(setup.Get(Api("rightascension")));
  ASSERT_TRUE(ra.value && ra.value->is_number());
  const double here = ra.value->to_number<double>();

  // Client A's synchronous slew starts and waits for the mount (a few
  // seconds at this rate)...
  auto a = std::make_unique<AlpacaClient>(port());
  a->Write(RawPut("slewtocoordinates", SlewForm(here, 60)));
  const auto deadline = Clock::now() + kBound;
  while (Gotos() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  ASSERT_EQ(Gotos(), 1u) << "A's slew never started";

  // ...while the apartment is held, so that the next calls queue.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  apartment_.PostCall([&entered, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);

  // Five clients ask for slews and hang up at once; A hangs up too.
  for (int i = 0; i < 5; ++i) {
    AlpacaClient gone(port());
    gone.Write(RawPut("slewtocoordinatesasync", SlewForm(here, 10.0 + i)));
  }
  a.reset();
  ASSERT_TRUE(WaitForLines("hung up while its call waited", 6));
  // A client that stays is still answered after them.
  std::future<Envelope> stays = std::async(std::launch::async, [this] {
    AlpacaClient own(port());
    return ReadEnvelope(own.Put(Api("slewsettletime"), "SlewSettleTime=0&ClientTransactionID=9"));
  });
  release.set_value();

  const Envelope answered = stays.get();
  EXPECT_EQ(answered.client_transaction_id, 9);
  EXPECT_EQ(answered.error_number, 0) << answered.error_message;
  ASSERT_TRUE(WaitForLines("its client hung up before it started", 5));
  EXPECT_EQ(Lines("its client hung up before it started"), 5u) << "A's slew had started";
  EXPECT_EQ(Gotos(), 1u) << "a slew whose client had gone was sent";
}

}  // namespace
}  // namespace torvik::alpaca
