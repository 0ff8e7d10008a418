// Speed goals of the driver spine:
// - one CommandString to the simulator costs at most 1.3 times a bare Beast
//   GET of the same URL (CommandStringRoundTrip against BareBeastGet);
// - a request waiting 1 s for a slow controller uses under 2% of one core
//   (SlowControllerWait: cpu_percent);
// - a DebugLog with the trace off costs a few nanoseconds;
// - a position read answered from the cache costs under 100 ns;
// - a guide pulse holds its direction at the controller for its duration
//   within 0.2 ms at the 99th percentile on a quiet machine
//   (PulseGuideTiming: p99_error_ms).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "platform/profile.hpp"
#include "platform/user_interface.hpp"
#include "sim/simulator.hpp"
#include "support/bare_get.hpp"

namespace {

using namespace torvik;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A connected driver on the simulator, with a profile of its own.
struct Rig {
  Rig() {
    driver::ResetProcessState();
    const auto dir = std::filesystem::temp_directory_path() / "torvik-driver-bench";
    std::filesystem::remove_all(dir);
    platform::ProfileStore::SetActivePath(dir / "profile.toml");
    simulator.Start();
    platform::Profile profile;
    profile.WriteValue(driver::kProgId, "IP Address", "127.0.0.1", "Settings");
    profile.WriteValue(driver::kProgId, "Port", std::to_string(simulator.port()), "Settings");
    telescope = std::make_shared<driver::Telescope>();
    telescope->SetConnected(true);
  }
  ~Rig() {
    telescope.reset();
    driver::ResetProcessState();
  }
  sim::Simulator simulator;
  std::shared_ptr<driver::Telescope> telescope;
};

void CommandStringRoundTrip(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.telescope->CommandString("getstatus"));
}
BENCHMARK(CommandStringRoundTrip)->Unit(benchmark::kMicrosecond);

void BareBeastGet(benchmark::State& state) {
  sim::Simulator simulator;
  simulator.Start();
  boost::asio::io_context io;
  for (auto _ : state) {
    benchmark::DoNotOptimize(torvik::testing::BareBeastGet(io, simulator.port(), "/getstatus"));
  }
}
BENCHMARK(BareBeastGet)->Unit(benchmark::kMicrosecond);

void SlowControllerWait(benchmark::State& state) {
  Rig rig;
  rig.simulator.faults().Set({sim::Fault::Delay(1000, "getstatus")});
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double before = ThreadCpuSeconds();
    benchmark::DoNotOptimize(rig.telescope->CommandString("getstatus"));
    cpu += ThreadCpuSeconds() - before;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(SlowControllerWait)->Iterations(3)->Unit(benchmark::kMillisecond);

void CachedPositionRead(benchmark::State& state) {
  Rig rig;
  rig.telescope->SetPollingInterval(300);  // every read in the run comes from the cache
  rig.telescope->RightAscension();
  for (auto _ : state) benchmark::DoNotOptimize(rig.telescope->RightAscension());
}
BENCHMARK(CachedPositionRead);

// The time between the controller's receipt of "move?east=1" and of
// "move?east=0", against the pulse's duration: p99 of the difference.
void PulseGuideTiming(benchmark::State& state) {
  const auto duration = static_cast<std::int32_t>(state.range(0));
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> received;
  driver::ResetProcessState();
  const auto dir = std::filesystem::temp_directory_path() / "torvik-pulse-bench";
  std::filesystem::remove_all(dir);
  platform::ProfileStore::SetActivePath(dir / "profile.toml");
  sim::Simulator simulator(sim::SimulatorOptions{.on_request = [&](const sim::JournalEntry& e) {
    if (e.command.rfind("move?east=", 0) == 0) {
      std::lock_guard lock(mutex);
      received.push_back(std::chrono::steady_clock::now());
    }
  }});
  simulator.Start();
  platform::Profile profile;
  profile.WriteValue(driver::kProgId, "IP Address", "127.0.0.1", "Settings");
  profile.WriteValue(driver::kProgId, "Port", std::to_string(simulator.port()), "Settings");
  auto telescope = std::make_shared<driver::Telescope>();
  telescope->SetConnected(true);
  std::vector<double> errors_ms;
  double signed_sum = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      received.clear();
    }
    telescope->PulseGuide(driver::GuideDirections::guideEast, duration);
    simulator.journal().WaitForCount(simulator.journal().Count(), std::chrono::seconds{1});
    std::lock_guard lock(mutex);
    if (received.size() == 2) {
      const double held =
          std::chrono::duration<double, std::milli>(received[1] - received[0]).count();
      errors_ms.push_back(std::abs(held - duration));
      signed_sum += held - duration;
    }
  }
  std::sort(errors_ms.begin(), errors_ms.end());
  if (!errors_ms.empty()) {
    state.counters["p99_error_ms"] =
        errors_ms[std::min(errors_ms.size() - 1, errors_ms.size() * 99 / 100)];
    state.counters["median_error_ms"] = errors_ms[errors_ms.size() / 2];
    state.counters["max_error_ms"] = errors_ms.back();
    state.counters["mean_signed_error_ms"] = signed_sum / static_cast<double>(errors_ms.size());
  }
  telescope.reset();
  driver::ResetProcessState();
}
BENCHMARK(PulseGuideTiming)
    ->Arg(10)
    ->Iterations(100)
    ->Arg(100)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PulseGuideTiming)->Arg(500)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(PulseGuideTiming)->Arg(2000)->Iterations(5)->Unit(benchmark::kMillisecond);

void DebugLogTraceOff(benchmark::State& state) {
  driver::ResetProcessState();  // the trace off, as a new process has it
  const automation::Variant value("getstatus");
  for (auto _ : state) diag::DebugLog(diag::DefaultDiagnostics(), "CommandString", "", value);
}
BENCHMARK(DebugLogTraceOff);

}  // namespace

BENCHMARK_MAIN();
