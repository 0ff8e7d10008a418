// Client B's latency while client A waits: GET name (answered from the
// driver's state) and GET rightascension (a status poll when the cache is
// stale) from B, while A is idle, pulse-guiding, homing, or stuck on a hung
// controller. One benchmark per state of A, side by side in one run;
// counters in milliseconds: median, 99th percentile and worst.
//
// Goals: name under 50 ms in every state; rightascension within the
// watchdog (3 s) plus one request time-out (3 s) whatever A does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "connected_mount.hpp"
#include "served_mount.hpp"
#include "sim/simulator.hpp"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using torvik::bench::Client;
using torvik::bench::kApi;
using torvik::bench::Summarize;
using torvik::bench::Summary;

constexpr int kSamples = 25;
constexpr auto kStateBudget = std::chrono::seconds{20};

enum class StateOfA { Idle, PulseGuiding, Homing, HungController };

// Client A's mount, slewing at 10 degrees a second.
class Mount : public torvik::bench::ConnectedMount {
 public:
  Mount() : ConnectedMount("torvik-waits-bench", {.mount = {.slew_rate_deg_per_s = 10}}) {}
};

void RunClientA(Mount& mount, StateOfA state, const std::atomic<bool>& stop) {
  Client a(mount.port());
  while (!stop) {
    switch (state) {
      case StateOfA::Idle:
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        break;
      case StateOfA::PulseGuiding:
        a.Send(http::verb::put, kApi + "pulseguide", "Direction=2&Duration=3000&ClientID=1");
        break;
      case StateOfA::Homing:
        // Away from home at once, then home: A spends nearly all its time
        // in FindHome's wait.
        a.Send(http::verb::put, kApi + "slewtocoordinatesasync",
               "RightAscension=0&Declination=30&ClientID=1");
        a.Send(http::verb::put, kApi + "findhome", "ClientID=1");
        break;
      case StateOfA::HungController:
        a.Send(http::verb::put, kApi + "commandblind", "Command=hang&Raw=true&ClientID=1");
        break;
    }
  }
}

void BM_ClientBWhileClientAWaits(benchmark::State& state) {
  const auto state_of_a = static_cast<StateOfA>(state.range(0));
  Mount mount;
  if (state_of_a == StateOfA::HungController) {
    mount.simulator().faults().Set({torvik::sim::Fault::Hang("hang")});
  }
  std::vector<double> name_ms, ra_ms;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread a([&] { RunClientA(mount, state_of_a, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds{300});  // A under way
    Client b(mount.port());
    const auto deadline = Clock::now() + kStateBudget;
    for (int i = 0; i < kSamples && Clock::now() < deadline; ++i) {
      for (const auto& [member, into] :
           {std::pair{"name", &name_ms}, std::pair{"rightascension", &ra_ms}}) {
        const auto start = Clock::now();
        b.Send(http::verb::get, kApi + member + "?ClientID=2");
        into->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    stop = true;
    mount.simulator().faults().Set({});  // lets A's last call end
    a.join();
  }
  const Summary name = Summarize(name_ms);
  const Summary ra = Summarize(ra_ms);
  state.counters["name_p50_ms"] = name.median;
  state.counters["name_p99_ms"] = name.p99;
  state.counters["name_max_ms"] = name.worst;
  state.counters["ra_p50_ms"] = ra.median;
  state.counters["ra_p99_ms"] = ra.p99;
  state.counters["ra_max_ms"] = ra.worst;
  static const char* const kNames[] = {"A idle", "A pulse-guiding", "A homing",
                                       "A on a hung controller"};
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_ClientBWhileClientAWaits)
    ->Arg(static_cast<int>(StateOfA::Idle))
    ->Arg(static_cast<int>(StateOfA::PulseGuiding))
    ->Arg(static_cast<int>(StateOfA::Homing))
    ->Arg(static_cast<int>(StateOfA::HungController))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
