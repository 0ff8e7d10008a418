// Speed goals of the platform layer:
// - a pump with nothing to do costs no CPU: IdlePump's cpu_us_per_wait, for
//   a wait of 20 ms, is no more than one wake-up of a sleeping thread
//   (BareAsioTimerWait);
// - a transfer round trip on loopback costs at most 1.2 times a bare Beast
//   GET of the same URL (compare TransferControlRoundTrip with BareBeastGet).
#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/apartment.hpp"
#include "platform/transfer_control.hpp"
#include "support/bare_get.hpp"
#include "support/http_test_server.hpp"

namespace {

using namespace torvik;

double ThreadCpuMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void IdlePump(benchmark::State& state) {
  platform::Apartment apartment;
  const int owner = 0;
  double cpu = 0;
  std::int64_t waits = 0;
  for (auto _ : state) {
    bool fired = false;
    apartment.SetTimer(&owner, 1, 20, [&] { fired = true; });
    const double before = ThreadCpuMicroseconds();
    while (!fired) apartment.WaitForEvents();
    cpu += ThreadCpuMicroseconds() - before;
    apartment.KillTimer(&owner, 1);
    ++waits;
  }
  state.counters["cpu_us_per_wait"] = cpu / static_cast<double>(waits);
}
BENCHMARK(IdlePump)->Iterations(50)->Unit(benchmark::kMillisecond);

// The floor: the same wait on a bare Asio timer, which is what one wake-up
// of a sleeping thread costs on this machine.
void BareAsioTimerWait(benchmark::State& state) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::steady_timer timer(io);
  double cpu = 0;
  std::int64_t waits = 0;
  for (auto _ : state) {
    bool fired = false;
    timer.expires_after(std::chrono::milliseconds{20});
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    const double before = ThreadCpuMicroseconds();
    while (!fired) io.run_one();
    cpu += ThreadCpuMicroseconds() - before;
    ++waits;
  }
  state.counters["cpu_us_per_wait"] = cpu / static_cast<double>(waits);
}
BENCHMARK(BareAsioTimerWait)->Iterations(50)->Unit(benchmark::kMillisecond);

const std::string kBody =
    "<html><body><!--RA=05+34.5&DEC=+45+10.0&GOTO=0&STATE=SCOPE--></body></html>";

void TransferControlRoundTrip(benchmark::State& state) {
  torvik::testing::HttpTestServer server(
      [](const auto&) { return torvik::testing::HttpTestServer::Reply{.body = kBody}; });
  platform::Apartment apartment;
  platform::TransferControl inet(apartment);
  std::string data;
  inet.OnStateChanged([&](std::int16_t s) {
    if (s == platform::kIcResponseCompleted) data = inet.GetChunk(4096, 0);
  });
  const std::string url = server.base_url() + "/getstatus";
  for (auto _ : state) {
    inet.Execute(url, "GET");
    while (inet.StillExecuting()) apartment.WaitForEvents();
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(TransferControlRoundTrip)->Unit(benchmark::kMicrosecond);

void BareBeastGet(benchmark::State& state) {
  torvik::testing::HttpTestServer server(
      [](const auto&) { return torvik::testing::HttpTestServer::Reply{.body = kBody}; });
  boost::asio::io_context io;
  for (auto _ : state) {
    benchmark::DoNotOptimize(torvik::testing::BareBeastGet(io, server.port(), "/getstatus"));
  }
}
BENCHMARK(BareBeastGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
