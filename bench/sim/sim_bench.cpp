// How fast the simulator answers a plain "getstatus" on loopback, so that it
// never dominates the driver's own benchmarks: one kept-alive connection, a
// new connection per request as the driver makes them, and several clients
// at once. Goal: well under a millisecond each, 10,000 requests a second.
// A bare echo over loopback is measured too: on a virtual machine the kernel's
// loopback alone can cost tens of microseconds a round trip, and the numbers
// above are only read right against that floor.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim/simulator.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One simulator for every run, on the system clock, as `torvik sim` runs it.
// Started on first use; the static's destructor stops and joins it at exit.
struct StartedSimulator {
  StartedSimulator() : simulator(Options()) { simulator.Start(); }
  static torvik::sim::SimulatorOptions Options() {
    torvik::sim::SimulatorOptions options;
    options.journal_capacity = 1000;
    return options;
  }
  torvik::sim::Simulator simulator;
};

torvik::sim::Simulator& SharedSimulator() {
  static StartedSimulator shared;
  return shared.simulator;
}

asio::ip::tcp::endpoint Endpoint() {
  return {asio::ip::make_address("127.0.0.1"), SharedSimulator().port()};
}

http::request<http::empty_body> StatusRequest(bool keep_alive) {
  http::request<http::empty_body> request{http::verb::get, "/getstatus", 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(keep_alive);
  return request;
}

void RoundTrip(beast::tcp_stream& stream, beast::flat_buffer& buffer,
               const http::request<http::empty_body>& request) {
  http::write(stream, request);
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  if (response.result() != http::status::ok) throw std::runtime_error("getstatus failed");
  benchmark::DoNotOptimize(response.body().data());
}

void BM_GetstatusKeptAlive(benchmark::State& state) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(Endpoint());
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  const auto request = StatusRequest(true);
  for (auto _ : state) RoundTrip(stream, buffer, request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetstatusKeptAlive)->UseRealTime();

void BM_GetstatusNewConnection(benchmark::State& state) {
  asio::io_context io;
  const auto endpoint = Endpoint();
  const auto request = StatusRequest(false);
  for (auto _ : state) {
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    beast::flat_buffer buffer;
    RoundTrip(stream, buffer, request);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetstatusNewConnection)->UseRealTime();

// Throughput with several clients at once: range(0) clients, each making
// kRequestsEach requests, on one kept-alive connection (range(1) == 0) or on
// a new connection per request (range(1) == 1).
void BM_GetstatusConcurrentClients(benchmark::State& state) {
  constexpr int kRequestsEach = 200;
  const auto clients = static_cast<int>(state.range(0));
  const bool per_request = state.range(1) != 0;
  const auto endpoint = Endpoint();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
          asio::io_context io;
          beast::tcp_stream kept(io);
          beast::flat_buffer kept_buffer;
          if (!per_request) kept.connect(endpoint);
          const auto request = StatusRequest(!per_request);
          for (int n = 0; n < kRequestsEach; ++n) {
            if (!per_request) {
              RoundTrip(kept, kept_buffer, request);
              continue;
            }
            beast::tcp_stream stream(io);
            stream.connect(endpoint);
            beast::flat_buffer buffer;
            RoundTrip(stream, buffer, request);
          }
        });
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * clients * kRequestsEach);
}
BENCHMARK(BM_GetstatusConcurrentClients)
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: a 100-byte message echoed by a bare blocking socket thread.
void BM_LoopbackEchoFloor(benchmark::State& state) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  std::jthread echo([&] {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    peer.set_option(asio::ip::tcp::no_delay(true));
    std::array<char, 512> bytes;
    beast::error_code error;
    while (true) {
      const std::size_t count = peer.read_some(asio::buffer(bytes), error);
      if (error) return;
      asio::write(peer, asio::buffer(bytes.data(), count), error);
      if (error) return;
    }
  });
  client.connect(acceptor.local_endpoint());
  client.set_option(asio::ip::tcp::no_delay(true));
  std::array<char, 100> message{};
  for (auto _ : state) {
    asio::write(client, asio::buffer(message));
    asio::read(client, asio::buffer(message));
  }
  client.close();  // ends the echo thread, which the jthread then joins
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackEchoFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
