// The Alpaca server under load, against a yardstick in the same run.
//
// Throughput: 32 kept-alive connections each sending GET rightascension
// back to back, answered from the driver's poll cache, against a minimal
// Beast server that answers every request with the same constant JSON,
// on as many HTTP threads and under the same load client. Goal: at least
// 0.7 times the yardstick's requests per second; the 99th-percentile
// latency of each is reported beside it.
//
// Against Debian's nginx: a cached GET of `name` on 32 connections and on
// one, against nginx serving the same answer's bytes as a static file with
// one worker process, under the same load client (see
// BM_CachedGetAgainstNginx for the goals). scripts/bench installs nginx;
// TORVIK_NGINX names another binary; without one the benchmark is skipped.
//
// The program: `torvik serve --simulator` from exec to its printed URLs
// and to its first answer (goal: under 100 ms), and its resident memory
// when idle (goal: under 20 MB).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "served_mount.hpp"
#include "sim/simulator.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using torvik::bench::QuickRun;
using torvik::bench::StatCpuMicroseconds;
using torvik::bench::ThreadCpuMicroseconds;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kConnections = 32;
constexpr int kRequestsEach = 2000;
constexpr std::size_t kServerThreads = 2;
constexpr std::size_t kClientThreads = 4;

// ---- The load client --------------------------------------------------------

struct LoadResult {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
};

asio::awaitable<void> Connection(tcp::endpoint server, std::string request, int count,
                                 std::vector<double>& latencies_us,
                                 std::atomic<std::size_t>& failures) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (auto [error] = co_await stream.async_connect(server, kNoThrow); error) {
    failures += static_cast<std::size_t>(count);
    co_return;
  }
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(request), kNoThrow);
    http::response<http::string_body> response;
    auto [read_error, read] = co_await http::async_read(stream, buffer, response, kNoThrow);
    if (write_error || read_error || response.result() != http::status::ok) {
      ++failures;
      co_return;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// `connections` kept-alive connections, each sending `each` requests back
// to back, on up to kClientThreads threads.
LoadResult Load(std::uint16_t port, const std::string& target, int each = kRequestsEach,
                int connections = kConnections) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  const tcp::endpoint server{asio::ip::make_address("127.0.0.1"), port};
  asio::io_context io;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<std::size_t> failures{0};
  for (int c = 0; c < connections; ++c) {
    latencies[static_cast<std::size_t>(c)].reserve(static_cast<std::size_t>(each));
    asio::co_spawn(
        asio::make_strand(io),
        Connection(server, request, each, latencies[static_cast<std::size_t>(c)], failures),
        asio::detached);
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(kClientThreads, static_cast<std::size_t>(connections));
       ++t) {
    threads.emplace_back([&io] {
      ::pthread_setname_np(::pthread_self(), "load");
      io.run();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  std::sort(all.begin(), all.end());
  LoadResult result;
  result.failures = failures;
  result.requests_per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    result.p50_us = all[all.size() / 2];
    result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// ---- The yardstick: a minimal Beast server with a constant answer ----------

class ConstantJsonServer {
 public:
  ConstantJsonServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    for (std::size_t i = 0; i < kServerThreads; ++i) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "beast-http");
        io_.run();
      });
    }
  }
  ~ConstantJsonServer() {
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      auto [error, read] = co_await http::async_read(stream, buffer, request, kNoThrow);
      if (error) co_return;
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() =
          R"({"ClientTransactionID":0,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":"","Value":5.5861111111})";
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> Accept() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kNoThrow);
      if (error) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(socket.get_executor(), Session(tcp::socket(std::move(socket))),
                     asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// ---- The Alpaca server, as `torvik serve --simulator` puts it together --------

class AlpacaUnderLoad {
 public:
  // The longest polling interval the driver allows, so that the benchmark
  // reads the cache.
  AlpacaUnderLoad()
      : mount_("torvik-alpaca-bench", {}, {{"Polling Interval", "60"}}, kServerThreads) {
    // Connected, and the first poll taken, before the clock starts.
    std::promise<void> connected;
    mount_.apartment().PostCall([this, &connected] {
      torvik::alpaca::TelescopeDevice& device = mount_.device();
      // Prepared when the mount was made: the driver object and its routes.
      const torvik::alpaca::RouteTable& routes = *device.routes();
      const torvik::automation::Variant yes(true);
      device.Call(*routes.Find("connected", torvik::alpaca::Verb::Put), std::span(&yes, 1));
      device.Call(*routes.Find("rightascension", torvik::alpaca::Verb::Get), {});
      connected.set_value();
    });
    connected.get_future().wait();
  }
  std::uint16_t port() const { return mount_.port(); }

 private:
  torvik::bench::ServedMount mount_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The two servers take turns, several rounds each, and the medians are
// compared: the machine's other load comes and goes, and turns spread it
// over both.
void BM_CachedGetAgainstConstantJson(benchmark::State& state) {
  constexpr int kRounds = 5;
  AlpacaUnderLoad alpaca;
  ConstantJsonServer yardstick;
  const std::string target = "/api/v1/telescope/0/rightascension?ClientID=1&ClientTransactionID=2";
  Load(alpaca.port(), target);
  Load(yardstick.port(), target);
  std::vector<double> alpaca_rps, alpaca_p99, alpaca_cpu, apartment_cpu;
  std::vector<double> beast_rps, beast_p99, beast_cpu;
  std::size_t failures = 0;
  const double requests = static_cast<double>(kConnections) * kRequestsEach;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double before = ThreadCpuMicroseconds("beast-http");
      const LoadResult beast = Load(yardstick.port(), target);
      beast_cpu.push_back((ThreadCpuMicroseconds("beast-http") - before) / requests);
      before = ThreadCpuMicroseconds("alpaca-http");
      const double apartment_before = ThreadCpuMicroseconds("apartment");
      const LoadResult torvik = Load(alpaca.port(), target);
      alpaca_cpu.push_back((ThreadCpuMicroseconds("alpaca-http") - before) / requests);
      apartment_cpu.push_back((ThreadCpuMicroseconds("apartment") - apartment_before) / requests);
      beast_rps.push_back(beast.requests_per_second);
      beast_p99.push_back(beast.p99_us);
      alpaca_rps.push_back(torvik.requests_per_second);
      alpaca_p99.push_back(torvik.p99_us);
      failures += beast.failures + torvik.failures;
    }
  }
  if (failures != 0) state.SkipWithError("requests failed");
  state.counters["alpaca_rps"] = Median(alpaca_rps);
  state.counters["alpaca_p99_us"] = Median(alpaca_p99);
  state.counters["alpaca_http_cpu_us"] = Median(alpaca_cpu);
  state.counters["alpaca_apartment_cpu_us"] = Median(apartment_cpu);
  state.counters["beast_rps"] = Median(beast_rps);
  state.counters["beast_p99_us"] = Median(beast_p99);
  state.counters["beast_http_cpu_us"] = Median(beast_cpu);
  state.counters["ratio"] = Median(alpaca_rps) / Median(beast_rps);
}
BENCHMARK(BM_CachedGetAgainstConstantJson)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The program itself ---------------------------------------------------

struct Started {
  pid_t pid = -1;
  int out = -1;
  double printed_ms = 0;
  std::uint16_t port = 0;
};

Started StartServe() {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> arguments{TORVIK_BINARY,      "serve", "--simulator", "--port", "0",
                                     "--discovery-port", "0"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Started started;
  const auto start = Clock::now();
  if (::posix_spawn(&started.pid, TORVIK_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start torvik");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  started.out = out[0];
  std::string text;
  std::smatch match;
  const std::regex api(R"(Alpaca API: http://127\.0\.0\.1:(\d+)/)");
  while (!std::regex_search(text, match, api) || text.find("Setup page") == std::string::npos) {
    pollfd ready{started.out, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) throw std::runtime_error("torvik serve printed nothing");
    char buffer[1024];
    const ssize_t got = ::read(started.out, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("torvik serve ended");
    text.append(buffer, static_cast<std::size_t>(got));
  }
  started.printed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  started.port = static_cast<std::uint16_t>(std::stoi(match[1]));
  return started;
}

void Stop(Started& started) {
  ::kill(started.pid, SIGTERM);
  ::waitpid(started.pid, nullptr, 0);
  ::close(started.out);
}

// The body of a 200 answer on a connection of its own; nothing for any
// other ending.
std::optional<std::string> AnswerBody(std::uint16_t port, http::verb verb,
                                      const std::string& target, const std::string& form = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code error;
  stream.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return std::nullopt;
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!form.empty()) {
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = form;
    request.prepare_payload();
  }
  http::write(stream, request, error);
  if (error) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, error);
  if (error || response.result() != http::status::ok) return std::nullopt;
  return std::move(response.body());
}

bool Answers(std::uint16_t port, http::verb verb = http::verb::get,
             const std::string& target = "/api/v1/telescope/0/name", const std::string& form = {}) {
  return AnswerBody(port, verb, target, form).has_value();
}

double ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_ServeStartupAndIdleMemory(benchmark::State& state) {
  std::vector<double> printed;
  std::vector<double> answered;
  double resident = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Started serve = StartServe();
    printed.push_back(serve.printed_ms);
    if (!Answers(serve.port)) state.SkipWithError("no answer");
    answered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Idle: started, answered once, nothing since.
    resident = std::max(resident, ResidentMegabytes(serve.pid));
    Stop(serve);
  }
  std::sort(printed.begin(), printed.end());
  std::sort(answered.begin(), answered.end());
  state.counters["urls_printed_ms_median"] = printed[printed.size() / 2];
  state.counters["first_answer_ms_median"] = answered[answered.size() / 2];
  state.counters["first_answer_ms_max"] = answered.back();
  state.counters["idle_rss_mb"] = resident;
}
BENCHMARK(BM_ServeStartupAndIdleMemory)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a night of polling leaves behind: the resident memory of `torvik
// serve --simulator` connected and idle, and after 100,000 calls from 32
// connections (the position, cached, as clients poll it).
void BM_MemoryAfterCalls(benchmark::State& state) {
  constexpr int kCalls = 100'000;
  for (auto _ : state) {
    Started serve = StartServe();
    if (!Answers(serve.port, http::verb::put, "/api/v1/telescope/0/connected",
                 "Connected=True&ClientID=1&ClientTransactionID=1")) {
      state.SkipWithError("cannot connect");
    }
    const double idle = ResidentMegabytes(serve.pid);
    const LoadResult load =
        Load(serve.port, "/api/v1/telescope/0/rightascension?ClientID=2&ClientTransactionID=3",
             kCalls / kConnections);
    if (load.failures != 0) state.SkipWithError("calls failed");
    state.counters["connected_rss_mb"] = idle;
    state.counters["rss_mb"] = ResidentMegabytes(serve.pid);
    Stop(serve);
  }
}
BENCHMARK(BM_MemoryAfterCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The second yardstick: Debian's nginx serving the same bytes -----------

// nginx with one worker process, keep-alive without a request limit and no
// access log, serving `body` as a static file at `path` on a loopback port,
// in a folder of its own. It is a child of this process, so it runs on the
// cores this process was pinned to.
class StaticNginx {
 public:
  // Throws std::runtime_error when nginx is not installed or does not start.
  StaticNginx(const std::string& path, const std::string& body)
      : folder_(std::filesystem::temp_directory_path() /
                ("torvik-nginx-bench-" + std::to_string(::getpid()))) {
    const char* binary = std::getenv("TORVIK_NGINX");
    const std::string nginx = binary != nullptr ? binary : "/usr/sbin/nginx";
    if (::access(nginx.c_str(), X_OK) != 0) {
      throw std::runtime_error(nginx + " is not installed (scripts/bench installs it)");
    }
    const std::filesystem::path file = folder_ / "www" / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
    // nginx takes a port number, not 0: a free one is found, and another
    // tried should it be taken before nginx binds it.
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) Start(nginx, path);
    if (pid_ < 0) throw std::runtime_error("nginx did not start; see " + Log());
  }
  StaticNginx(const StaticNginx&) = delete;
  StaticNginx& operator=(const StaticNginx&) = delete;
  ~StaticNginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::uint16_t port() const { return port_; }
  // The CPU time of the master and its worker, in microseconds.
  double CpuMicroseconds() const {
    const std::string process = "/proc/" + std::to_string(pid_);
    double total = StatCpuMicroseconds(process + "/stat");
    std::ifstream children(process + "/task/" + std::to_string(pid_) + "/children");
    for (pid_t child; children >> child;) {
      total += StatCpuMicroseconds("/proc/" + std::to_string(child) + "/stat");
    }
    return total;
  }

 private:
  std::string Log() const { return (folder_ / "error.log").string(); }

  static std::uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  static std::string Config(const std::string& folder, std::uint16_t port) {
    std::string config = R"(daemon off;
worker_processes 1;
pid @FOLDER@/nginx.pid;
error_log @FOLDER@/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  default_type application/json;
  # Else made under /var/lib, which only root may write.
  client_body_temp_path @FOLDER@/client_body;
  proxy_temp_path @FOLDER@/proxy;
  fastcgi_temp_path @FOLDER@/fastcgi;
  uwsgi_temp_path @FOLDER@/uwsgi;
  scgi_temp_path @FOLDER@/scgi;
  server {
    listen 127.0.0.1:@PORT@;
    root @FOLDER@/www;
  }
}
)";
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"@FOLDER@", folder},
                                      {"@PORT@", std::to_string(port)}}) {
      for (std::size_t at; (at = config.find(name)) != std::string::npos;) {
        config.replace(at, name.size(), value);
      }
    }
    return config;
  }

  void Start(const std::string& nginx, const std::string& path) {
    port_ = FreePort();
    const std::string folder = folder_.string();
    std::ofstream(folder_ / "nginx.conf") << Config(folder, port_);
    std::vector<std::string> arguments{nginx, "-p", folder + "/", "-c", folder + "/nginx.conf",
                                       "-e",  Log()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    // Up once it serves the file; gone if it could not bind.
    const auto limit = Clock::now() + std::chrono::seconds{5};
    while (Clock::now() < limit) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      if (AnswerBody(port_, http::verb::get, path)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A cached GET (`name`, answered from the driver's state) against nginx
// serving the bytes of one of our answers as a file: the same load client,
// the same cores, on many kept-alive connections (/32) and on one (/1).
// Five rounds, ours and nginx's in turn, ours first; the ratio is the
// median of the rounds' ratios, each p99 the median of its rounds'. The CPU
// each server spent per request (ours: the HTTP threads and the apartment;
// nginx: its master and worker) is reported beside them.
// Goals: at least 1.0 times nginx's requests per second with a p99 no
// worse than nginx's on many connections, at least 0.8 times on one.
void BM_CachedGetAgainstNginx(benchmark::State& state) {
  constexpr int kRounds = 5;
  const auto connections = static_cast<int>(state.range(0));
  // About a second a round on either server (half that on one connection).
  const int each = (connections == 1 ? 10'000 : kRequestsEach) / (QuickRun() ? 4 : 1);
  const std::string path = "/api/v1/telescope/0/name";
  const std::string target = path + "?ClientID=1&ClientTransactionID=1";
  AlpacaUnderLoad alpaca;
  const std::optional<std::string> body = AnswerBody(alpaca.port(), http::verb::get, target);
  if (!body) {
    state.SkipWithError(("no answer to " + target).c_str());
    return;
  }
  std::optional<StaticNginx> nginx;
  try {
    nginx.emplace(path, *body);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  Load(alpaca.port(), target, each / 4, connections);
  Load(nginx->port(), target, each / 4, connections);
  std::vector<double> ours_rps, ours_p50, ours_p99, nginx_rps, nginx_p50, nginx_p99, ratios;
  std::vector<double> ours_cpu, nginx_cpu;
  const double requests = static_cast<double>(connections) * each;
  std::size_t failures = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double before = ThreadCpuMicroseconds("alpaca-http") + ThreadCpuMicroseconds("apartment");
      const LoadResult ours = Load(alpaca.port(), target, each, connections);
      ours_cpu.push_back(
          (ThreadCpuMicroseconds("alpaca-http") + ThreadCpuMicroseconds("apartment") - before) /
          requests);
      before = nginx->CpuMicroseconds();
      const LoadResult theirs = Load(nginx->port(), target, each, connections);
      nginx_cpu.push_back((nginx->CpuMicroseconds() - before) / requests);
      ours_rps.push_back(ours.requests_per_second);
      ours_p50.push_back(ours.p50_us);
      ours_p99.push_back(ours.p99_us);
      nginx_rps.push_back(theirs.requests_per_second);
      nginx_p50.push_back(theirs.p50_us);
      nginx_p99.push_back(theirs.p99_us);
      ratios.push_back(ours.requests_per_second / theirs.requests_per_second);
      failures += ours.failures + theirs.failures;
    }
  }
  if (failures != 0) state.SkipWithError("requests failed");
  state.counters["ours_rps"] = Median(ours_rps);
  state.counters["ours_p50_us"] = Median(ours_p50);
  state.counters["ours_p99_us"] = Median(ours_p99);
  state.counters["nginx_rps"] = Median(nginx_rps);
  state.counters["nginx_p50_us"] = Median(nginx_p50);
  state.counters["nginx_p99_us"] = Median(nginx_p99);
  state.counters["ours_cpu_us"] = Median(ours_cpu);
  state.counters["nginx_cpu_us"] = Median(nginx_cpu);
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["answer_bytes"] = static_cast<double>(body->size());
  state.SetLabel(std::to_string(connections) + (connections == 1 ? " connection" : " connections"));
}
BENCHMARK(BM_CachedGetAgainstNginx)
    ->Arg(kConnections)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
