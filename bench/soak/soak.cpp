// Several clients poll a running Alpaca server at 50 Hz while one
// pulse-guides, for a number of minutes. Each minute it prints the
// server's resident memory and open descriptors (both should stay flat)
// and the latency percentiles of the polls; a call that fails or is not
// answered is counted, not fatal, since the controller behind the server
// is meant to misbehave now and then.
//
//   torvik_soak --url http://127.0.0.1:PORT --pid PID --minutes 10 [--clients 4]
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  int pid = 0;
  int minutes = 1;
  int clients = 4;
};

// One kept-alive connection that reconnects after any failure.
class Client {
 public:
  // Each poller is given c + 1 as its id, the guider 99 and the setup call 1000; the id goes out
  // as ClientID with every request.
  Client(const Options& options, int id) : options_(options), id_(id) {}

  // The answer's status, or nothing when none came.
  std::optional<unsigned> Call(http::verb verb, const std::string& member, std::string form = {}) {
    try {
      if (!stream_) Connect();
      std::string target = "/api/v1/telescope/0/" + member;
      // The transaction number rises on every attempt, so a failed call uses up its number too.
      const std::string ids =
          "ClientID=" + std::to_string(id_) + "&ClientTransactionID=" + std::to_string(++tx_);
      http::request<http::string_body> request{verb, target, 11};
      if (verb == http::verb::get) {
        request.target(target + "?" + ids);
      } else {
        request.set(http::field::content_type, "application/x-www-form-urlencoded");
        // The ids follow the caller's fields, as in
        // "Connected=true&ClientID=1000&ClientTransactionID=1" for the setup call.
        request.body() = form.empty() ? ids : form + "&" + ids;
        // Sets Content-Length from the body, so this must come after the body is filled in.
        request.prepare_payload();
      }
      request.set(http::field::host, options_.host);
      stream_->expires_after(std::chrono::seconds(30));
      http::write(*stream_, request);
      http::response<http::string_body> response;
      http::read(*stream_, buffer_, response);
      // An empty stream_ is the sign for the next Call to connect again, so a connection the
      // server is about to close is dropped here.
      if (!response.keep_alive()) stream_.reset();
      return response.result_int();
    } catch (const std::exception&) {
      stream_.reset();
      // The buffer may hold part of a reply from the broken connection, which would otherwise be
      // parsed as the start of the next one.
      buffer_.clear();
      return std::nullopt;
    }
  }

 private:
  void Connect() {
    asio::ip::tcp::resolver resolver(io_);
    stream_.emplace(io_);
    stream_->expires_after(std::chrono::seconds(5));
    stream_->connect(resolver.resolve(options_.host, options_.port));
  }

  // Held by reference, so the options must outlive the client; main's do, as it joins its threads
  // before returning.
  const Options& options_;
  int id_;
  std::uint32_t tx_ = 0;
  asio::io_context io_;
  // Declared after io_, so that it is destroyed before the io_context it runs on.
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// Tallies since the last printed line, shared by the pollers, the guider and main. Take the mutex
// for any access; main empties the tallies once a minute.
struct Minute {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::uint64_t failures = 0;
  std::uint64_t pulses = 0;
};

// Finds the line that starts with the key and a colon and reads the number after it: "VmRSS:
// 1234 kB" gives 1234, as atol skips the blanks and stops at the unit. Gives -1 when the file
// cannot be read or has no such line.
long StatusValue(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Counts the entries of the process's fd folder, or gives -1 when it cannot be opened or read to
// its end.
long Descriptors(int pid) {
  std::error_code ec;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// Takes p from 0 to 1 and rounds the rank down: for 200 values and p = 0.99 the index is 197 (from
// 197.01), the third largest. It reorders the values but keeps them all, so it can be called again
// on the same vector.
double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

bool ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--url") {
      const auto rest = value.substr(value.find("//") + 2);
      options.host = rest.substr(0, rest.find(':'));
      options.port = rest.substr(rest.find(':') + 1);
      if (const auto slash = options.port.find('/'); slash != std::string::npos) {
        options.port.resize(slash);
      }
    } else if (name == "--pid") {
      options.pid = std::atoi(value.c_str());
    } else if (name == "--minutes") {
      options.minutes = std::atoi(value.c_str());
    } else if (name == "--clients") {
      options.clients = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  // atoi turns text that is not a number into 0, which is refused here.
  return !options.port.empty() && options.pid > 0 && options.minutes > 0 && options.clients > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    std::cerr << "usage: torvik_soak --url http://HOST:PORT --pid PID --minutes N [--clients N]\n";
    return 2;
  }
  Client setup(options, 1000);
  // No answer is an empty optional, which also differs from 200.
  if (setup.Call(http::verb::put, "connected", "Connected=true") != 200u) {
    std::cerr << "torvik_soak: the server does not answer\n";
    return 1;
  }

  std::atomic<bool> stop{false};
  Minute minute;
  std::vector<std::thread> threads;
  for (int c = 0; c < options.clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(options, c + 1);
      const char* members[] = {"rightascension", "declination", "altitude", "azimuth", "slewing"};
      auto next = Clock::now();
      for (std::size_t i = 0; !stop; ++i) {
        // Steps from the planned time, not from now, so a call's duration does not stretch the
        // period. After a call of 70 ms the next three, due at 20, 40 and 60 ms, start without a
        // pause.
        next += std::chrono::milliseconds(20);  // 50 Hz
        const auto start = Clock::now();
        const auto status = client.Call(http::verb::get, members[i % 5]);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        {
          std::lock_guard lock(minute.mutex);
          // Failed calls are timed as well, so they count in both the calls and the percentiles.
          minute.latencies_ms.push_back(ms);
          if (status != 200u) ++minute.failures;
        }
        std::this_thread::sleep_until(next);
      }
    });
  }
  threads.emplace_back([&] {
    Client guider(options, 99);
    for (int i = 0; !stop; ++i) {
      guider.Call(http::verb::put, "pulseguide",
                  "Direction=" + std::to_string(i % 4) + "&Duration=200");
      {
        std::lock_guard lock(minute.mutex);
        // Counts pulses sent, whatever the answer; a failed one does not show under "failed".
        ++minute.pulses;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });

  std::printf("%6s %10s %6s %9s %9s %9s %9s %8s %6s\n", "minute", "rss_kib", "fds", "calls",
              "p50_ms", "p99_ms", "max_ms", "failed", "pulses");
  const long rss_start = StatusValue(options.pid, "VmRSS");
  const long fds_start = Descriptors(options.pid);
  for (int m = 1; m <= options.minutes; ++m) {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    std::vector<double> latencies;
    std::uint64_t failures = 0, pulses = 0;
    {
      std::lock_guard lock(minute.mutex);
      // Swapping keeps the lock short: the percentiles are worked out on main's own copy while the
      // pollers go on.
      latencies.swap(minute.latencies_ms);
      failures = std::exchange(minute.failures, 0);
      pulses = std::exchange(minute.pulses, 0);
    }
    const std::size_t calls = latencies.size();
    const double p50 = Percentile(latencies, 0.5);
    const double p99 = Percentile(latencies, 0.99);
    const double worst =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("%6d %10ld %6ld %9zu %9.2f %9.2f %9.1f %8llu %6llu\n", m,
                StatusValue(options.pid, "VmRSS"), Descriptors(options.pid), calls, p50, p99, worst,
                static_cast<unsigned long long>(failures), static_cast<unsigned long long>(pulses));
    std::fflush(stdout);
  }
  stop = true;
  // The guider looks at stop only between sleeps, so this can wait two seconds or more.
  for (auto& thread : threads) thread.join();
  std::printf("growth: rss %+ld KiB, descriptors %+ld\n",
              StatusValue(options.pid, "VmRSS") - rss_start, Descriptors(options.pid) - fds_start);
  return 0;
}
