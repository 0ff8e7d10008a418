// The server among many clients, as an observatory's night has them.
//
// BM_ClientBDuringStorm: client B's latency for GET name (the driver's
// state), GET rightascension (the status cache, or a poll when it is stale)
// and PUT abortslew (a "stop" to the controller), alone (/0) and while ten
// other clients storm the same mount back to back (/1): two slewing, two
// syncing, two pulse-guiding and four polling rightascension. Counters in
// milliseconds, median, 99th percentile and worst of each, with what the
// storm did meanwhile: its calls per second, how many of them the driver
// refused or cancelled, and the requests per second the controller saw.
//
// BM_PulseAtController/DURATION/DELAY: guide pulses of DURATION ms, each
// measured where it matters, at the controller, as the time between the
// "move?east=1" and "move?east=0" the simulator received, while four other
// clients poll rightascension and the controller answers every command
// DELAY ms late. Counters in milliseconds: the excess (held less asked for)
// at the median, the 99th percentile and the worst, and the shortest; and
// how long the guider's call took, at the median and the worst.
//
// BM_MountBWhileMountAHangs/HUNG: two mounts on one server, each in its
// own context on its own simulator. Client B's latency on mount B for GET
// rightascension (a status poll when the cache is stale) and PUT
// synctocoordinates (a request every time), while mount A is idle (/0) or
// its controller hangs every request and two clients keep calls waiting
// on it (/1). Counters in milliseconds, median, 99th percentile and worst;
// the goal is a p99 under 50 ms either way: A's hang must cost B nothing.
//
// BM_StatePolling/0 and /1: one client polling the mount's operational
// state at 2 Hz, as an imaging program's equipment panel does: the 12
// properties one GET each (/0), or one GET of DeviceState (/1). Counters:
// the requests per second the controller saw (from the simulator's
// journal) and the server's CPU (its HTTP threads and the apartment), in
// percent of a core.
//
// What the server promises, to read them against: B's name never waits for
// the controller's line, and its abortslew reaches the controller within
// the watchdog (3 s) plus its own request's time whatever the others do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/device.hpp"
#include "alpaca/server.hpp"
#include "bench_client.hpp"
#include "connected_mount.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"
#include "platform/apartment.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"
#include "served_mount.hpp"
#include "sim/simulator.hpp"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using torvik::bench::Client;
using torvik::bench::ConnectedMount;
using torvik::bench::kApi;
using torvik::bench::MillisecondsSince;
using torvik::bench::QuickRun;
using torvik::bench::Summarize;
using torvik::bench::Summary;

// Clients running one job each, back to back, until they are let go.
class Crowd {
 public:
  enum class Job { Slew, Sync, Pulse, Poll };

  Crowd(std::uint16_t port, const std::vector<Job>& jobs) : start_(Clock::now()) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      threads_.emplace_back([this, port, job = jobs[i], i] { Run(port, job, i); });
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { Stop(); }

  // Lets every client finish the call it is in, and waits for them.
  void Stop() {
    if (stopped_) return;
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    stopped_ = true;
    seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  double calls_per_second() const {
    return seconds_ > 0 ? static_cast<double>(calls_.load()) / seconds_ : 0;
  }
  std::size_t refused() const { return refused_; }
  std::size_t failed() const { return failed_; }

 private:
  void Run(std::uint16_t port, Job job, std::size_t index) {
    try {
      Client client(port);
      const std::string id = "&ClientID=" + std::to_string(10 + index);
      // Each client its own coordinates, so that any taken from another
      // client's call would show in the controller's journal.
      const double ra = 1.0 + 0.1 * static_cast<double>(index);
      for (int i = 0; !stop_; ++i) {
        const double dec = 10.0 + 5.0 * (i % 2);
        std::string answer;
        switch (job) {
          case Job::Slew:
            answer = client.Send(http::verb::put, kApi + "slewtocoordinatesasync",
                                 "RightAscension=" + std::to_string(ra) +
                                     "&Declination=" + std::to_string(dec) + id);
            break;
          case Job::Sync:
            answer = client.Send(http::verb::put, kApi + "synctocoordinates",
                                 "RightAscension=" + std::to_string(ra) +
                                     "&Declination=" + std::to_string(dec) + id);
            break;
          case Job::Pulse:
            answer = client.Send(http::verb::put, kApi + "pulseguide",
                                 "Direction=" + std::to_string(i % 4) + "&Duration=50" + id);
            break;
          case Job::Poll:
            answer = client.Send(http::verb::get, kApi + "rightascension?" + id.substr(1));
            break;
        }
        ++calls_;
        if (torvik::bench::AnsweredWithError(answer)) ++refused_;
      }
    } catch (const std::exception&) {
      ++failed_;
    }
  }

  const Clock::time_point start_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  double seconds_ = 0;
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> failed_{0};
  std::vector<std::thread> threads_;
};

void SetSummary(benchmark::State& state, const std::string& prefix, const Summary& summary) {
  state.counters[prefix + "_p50_ms"] = summary.median;
  state.counters[prefix + "_p99_ms"] = summary.p99;
  state.counters[prefix + "_max_ms"] = summary.worst;
}

void BM_ClientBDuringStorm(benchmark::State& state) {
  const bool storm = state.range(0) == 1;
  const int samples = QuickRun() ? 20 : 60;
  const auto budget = std::chrono::seconds{QuickRun() ? 6 : 30};
  ConnectedMount mount("torvik-storm-bench", {.mount = {.slew_rate_deg_per_s = 10}});
  using Job = Crowd::Job;
  const std::vector<Job> jobs =
      storm ? std::vector<Job>{Job::Slew,  Job::Slew, Job::Sync, Job::Sync, Job::Pulse,
                               Job::Pulse, Job::Poll, Job::Poll, Job::Poll, Job::Poll}
            : std::vector<Job>{};
  struct Member {
    const char* prefix;
    http::verb verb;
    std::string target;
    std::string form;
    std::vector<double> ms;
  };
  std::array members{
      Member{"name", http::verb::get, kApi + "name?ClientID=2", {}, {}},
      Member{"ra", http::verb::get, kApi + "rightascension?ClientID=2", {}, {}},
      Member{"abort", http::verb::put, kApi + "abortslew", "ClientID=2", {}},
  };
  std::size_t b_refused = 0;
  std::uint64_t requests = 0;
  double seconds = 0;
  for (auto _ : state) {
    Crowd crowd(mount.port(), jobs);
    std::this_thread::sleep_for(std::chrono::milliseconds{300});  // the storm under way
    const std::uint64_t journal_before = mount.simulator().journal().Count();
    const auto start = Clock::now();
    try {
      Client b(mount.port());
      for (int i = 0; i < samples && Clock::now() - start < budget; ++i) {
        for (Member& member : members) {
          const auto sent = Clock::now();
          if (torvik::bench::AnsweredWithError(b.Send(member.verb, member.target, member.form))) {
            ++b_refused;
          }
          member.ms.push_back(MillisecondsSince(sent));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    requests = mount.simulator().journal().Count() - journal_before;
    // What reached the controller meanwhile, by command: that the storm
    // slewed, synced and guided rather than being refused.
    std::map<std::string, double> commands;
    for (const torvik::sim::JournalEntry& entry : mount.simulator().journal().Entries()) {
      if (entry.sequence <= journal_before) continue;
      ++commands["controller_" + entry.command.substr(0, entry.command.find('?'))];
    }
    for (const auto& [command, count] : commands) state.counters[command] = count;
    crowd.Stop();
    state.counters["storm_calls_per_s"] = crowd.calls_per_second();
    state.counters["storm_refused"] = static_cast<double>(crowd.refused());
    state.counters["storm_failed"] = static_cast<double>(crowd.failed());
  }
  for (const Member& member : members) SetSummary(state, member.prefix, Summarize(member.ms));
  state.counters["b_samples"] = static_cast<double>(members[0].ms.size());
  state.counters["b_refused"] = static_cast<double>(b_refused);
  state.counters["controller_requests_per_s"] = static_cast<double>(requests) / seconds;
  state.SetLabel(storm ? "B among 10 storming clients" : "B alone");
}
BENCHMARK(BM_ClientBDuringStorm)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two mounts served as `torvik serve` serves them: a context, a device and
// a simulator each, one apartment, one server.
class TwoMounts {
 public:
  TwoMounts() {
    torvik::driver::ResetProcessState();
    folder_ = std::filesystem::temp_directory_path() /
              ("torvik-mounts-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    torvik::platform::ProfileStore::SetActivePath(folder_ / "profile.toml");
    std::vector<torvik::alpaca::ServedDevice> served;
    torvik::platform::Profile profile;
    for (std::size_t n = 0; n < 2; ++n) {
      const int mount = static_cast<int>(n);
      sims_[n] = std::make_unique<torvik::sim::Simulator>();
      sims_[n]->Start();
      const std::string section = torvik::driver::settings::SettingsSubKey(mount);
      profile.WriteValue(torvik::driver::kProgId, "IP Address", "127.0.0.1", section);
      profile.WriteValue(torvik::driver::kProgId, "Port", std::to_string(sims_[n]->port()),
                         section);
      torvik::alpaca::TelescopeDevice::Options options;
      options.unique_id = "0b0a0908-0706-4504-8302-01000000000" + std::to_string(n);
      options.create = [context = torvik::driver::MountContext::Make(mount)] {
        return std::make_shared<torvik::driver::Telescope>(context);
      };
      devices_[n] = std::make_unique<torvik::alpaca::TelescopeDevice>(std::move(options));
      served.push_back({devices_[n].get(), nullptr});
    }
    apartment_thread_ = std::thread([this] { apartment_.Run(); });
    torvik::alpaca::ServerOptions options;
    options.port = 0;
    options.discovery.reset();
    server_ = std::make_unique<torvik::alpaca::Server>(options, apartment_, std::move(served));
    server_->Start();
    for (int n = 0; n < 2; ++n) {
      Client(port()).Send(http::verb::put, Api(n) + "connected", "Connected=true&ClientID=1");
    }
  }
  TwoMounts(const TwoMounts&) = delete;
  TwoMounts& operator=(const TwoMounts&) = delete;
  ~TwoMounts() {
    for (auto& sim : sims_) sim->faults().Set({});
    server_.reset();
    apartment_.PostCall([this] {
      for (auto& device : devices_) device->Release();
      apartment_.Stop();
    });
    apartment_thread_.join();
    for (auto& sim : sims_) sim->Stop();
    torvik::driver::ResetProcessState();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static std::string Api(int n) { return "/api/v1/telescope/" + std::to_string(n) + "/"; }
  std::uint16_t port() const { return server_->port(); }
  torvik::sim::Simulator& simulator(int n) { return *sims_[static_cast<std::size_t>(n)]; }

 private:
  std::filesystem::path folder_;
  std::array<std::unique_ptr<torvik::sim::Simulator>, 2> sims_;
  torvik::platform::SystemClock& clock_ = torvik::platform::SystemClock::Instance();
  torvik::platform::Apartment apartment_{clock_};
  torvik::platform::ScopedApartment scope_{apartment_};
  std::array<std::unique_ptr<torvik::alpaca::TelescopeDevice>, 2> devices_;
  std::thread apartment_thread_;
  std::unique_ptr<torvik::alpaca::Server> server_;
};

void BM_MountBWhileMountAHangs(benchmark::State& state) {
  const bool hung = state.range(0) == 1;
  const int samples = QuickRun() ? 30 : 200;
  TwoMounts mounts;
  std::vector<double> ra_ms;
  std::vector<double> sync_ms;
  std::size_t refused = 0;
  for (auto _ : state) {
    if (hung) mounts.simulator(0).faults().Set({torvik::sim::Fault::Hang()});
    std::atomic<bool> stop = false;
    std::vector<std::thread> waiting_on_a;
    for (int i = 0; hung && i < 2; ++i) {
      waiting_on_a.emplace_back([&, i] {
        try {
          Client a(mounts.port());
          while (!stop) {
            a.Send(http::verb::put, TwoMounts::Api(0) + "synctocoordinates",
                   "RightAscension=1&Declination=" + std::to_string(i) + "&ClientID=5");
          }
        } catch (const std::exception&) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{hung ? 300 : 0});
    Client b(mounts.port());
    for (int i = 0; i < samples; ++i) {
      auto sent = Clock::now();
      if (torvik::bench::AnsweredWithError(
              b.Send(http::verb::get, TwoMounts::Api(1) + "rightascension?ClientID=2"))) {
        ++refused;
      }
      ra_ms.push_back(MillisecondsSince(sent));
      sent = Clock::now();
      if (torvik::bench::AnsweredWithError(
              b.Send(http::verb::put, TwoMounts::Api(1) + "synctocoordinates",
                     "RightAscension=2&Declination=" + std::to_string(i % 40) + "&ClientID=2"))) {
        ++refused;
      }
      sync_ms.push_back(MillisecondsSince(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    stop = true;
    mounts.simulator(0).faults().Set({});
    for (auto& thread : waiting_on_a) thread.join();
  }
  SetSummary(state, "b_ra", Summarize(ra_ms));
  SetSummary(state, "b_sync", Summarize(sync_ms));
  state.counters["b_refused"] = static_cast<double>(refused);
  state.SetLabel(hung ? "mount A hung" : "mount A idle");
}
BENCHMARK(BM_MountBWhileMountAHangs)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The starts and stops of east pulses as the simulator read them, timed on
// its own thread the moment each request is journaled.
class PulsesSeen {
 public:
  void Note(const torvik::sim::JournalEntry& entry) {
    if (entry.command != "move?east=1" && entry.command != "move?east=0") return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (entry.command.back() == '1') {
      start_ = now;
    } else if (start_) {
      held_ms_ = std::chrono::duration<double, std::milli>(now - *start_).count();
      start_.reset();
      changed_.notify_all();
    }
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    start_.reset();
    held_ms_.reset();
  }
  // The length of the pulse that started after Clear, once its stop has
  // been read; nothing if none came within the limit.
  std::optional<double> Held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return held_ms_.has_value(); });
    return held_ms_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> start_;
  std::optional<double> held_ms_;
};

void BM_PulseAtController(benchmark::State& state) {
  const auto duration = static_cast<int>(state.range(0));
  const auto delay = state.range(1);
  const int pulses = QuickRun() ? 5 : duration >= 500 ? 10 : 20;
  // A slow controller under pollers makes a pulse's call much longer than
  // the pulse; the budget keeps such a case to fewer pulses.
  const auto budget = std::chrono::seconds{QuickRun() ? 4 : 10};
  PulsesSeen seen;
  ConnectedMount mount("torvik-pulse-at-controller-bench",
                       {.on_request = [&seen](const auto& entry) { seen.Note(entry); }});
  mount.simulator().faults().Set({torvik::sim::Fault::Delay(delay)});
  std::vector<double> excess_ms, call_ms;
  std::size_t unseen = 0;
  for (auto _ : state) {
    using Job = Crowd::Job;
    Crowd pollers(mount.port(), {Job::Poll, Job::Poll, Job::Poll, Job::Poll});
    try {
      Client guider(mount.port());
      const auto start = Clock::now();
      for (int i = 0; i < pulses && Clock::now() - start < budget; ++i) {
        seen.Clear();
        const auto sent = Clock::now();
        guider.Send(http::verb::put, kApi + "pulseguide",
                    "Direction=2&Duration=" + std::to_string(duration) + "&ClientID=2");
        call_ms.push_back(MillisecondsSince(sent));
        // The stop may still be on its way when the call has answered.
        if (const auto held = seen.Held(std::chrono::seconds{5})) {
          excess_ms.push_back(*held - duration);
        } else {
          ++unseen;
        }
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
    }
    pollers.Stop();
  }
  mount.simulator().faults().Set({});
  const Summary excess = Summarize(excess_ms);
  state.counters["excess_p50_ms"] = excess.median;
  state.counters["excess_p99_ms"] = excess.p99;
  state.counters["excess_max_ms"] = excess.worst;
  state.counters["excess_min_ms"] =
      excess_ms.empty() ? 0 : *std::min_element(excess_ms.begin(), excess_ms.end());
  // How long the guider waited for its call, beside how long the mount moved.
  const Summary call = Summarize(call_ms);
  state.counters["call_p50_ms"] = call.median;
  state.counters["call_max_ms"] = call.worst;
  state.counters["pulses"] = static_cast<double>(excess_ms.size());
  state.counters["pulses_unseen"] = static_cast<double>(unseen);
  state.SetLabel("controller answering " + std::to_string(delay) + " ms late");
}
BENCHMARK(BM_PulseAtController)
    ->ArgsProduct({{100, 500}, {0, 50, 250}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr std::array<const char*, 12> kOperationalProperties{
    "altitude",       "athome",     "atpark",       "azimuth", "declination", "ispulseguiding",
    "rightascension", "sideofpier", "siderealtime", "slewing", "tracking",    "utcdate"};

void BM_StatePolling(benchmark::State& state) {
  const bool device_state = state.range(0) == 1;
  ConnectedMount mount("torvik-state-bench", {});
  const int polls = QuickRun() ? 6 : 20;  // at 2 Hz
  double requests_per_s = 0;
  double cpu_percent = 0;
  for (auto _ : state) {
    try {
      Client client(mount.port());
      const std::uint64_t journal_before = mount.simulator().journal().Count();
      const double cpu_before = torvik::bench::ThreadCpuMicroseconds("alpaca-http") +
                                torvik::bench::ThreadCpuMicroseconds("apartment");
      const auto start = Clock::now();
      for (int poll = 0; poll < polls; ++poll) {
        if (device_state) {
          client.Send(http::verb::get, kApi + "devicestate?ClientID=3");
        } else {
          for (const char* member : kOperationalProperties) {
            client.Send(http::verb::get, kApi + member + "?ClientID=3");
          }
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(500) * (poll + 1));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpu_us = torvik::bench::ThreadCpuMicroseconds("alpaca-http") +
                            torvik::bench::ThreadCpuMicroseconds("apartment") - cpu_before;
      requests_per_s =
          static_cast<double>(mount.simulator().journal().Count() - journal_before) / seconds;
      cpu_percent = cpu_us / (seconds * 1e6) * 100;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
    }
  }
  state.counters["controller_requests_per_s"] = requests_per_s;
  state.counters["server_cpu_percent"] = cpu_percent;
  state.SetLabel(device_state ? "DeviceState" : "12 properties singly");
}
BENCHMARK(BM_StatePolling)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
