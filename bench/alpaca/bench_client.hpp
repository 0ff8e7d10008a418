// What the Alpaca latency benchmarks share: a client as an astronomy
// program's is (one kept-alive connection, one request at a time), and the
// summary of a set of latencies.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::bench {

inline const std::string kApi = "/api/v1/telescope/0/";

// scripts/bench --quick sets TORVIK_BENCH_QUICK: the benchmarks that count
// their own samples take fewer.
inline bool QuickRun() {
  const char* quick = std::getenv("TORVIK_BENCH_QUICK");
  return quick != nullptr && std::string_view(quick) == "1";
}

class Client {
 public:
  // Far beyond any answer the server owes (the watchdog and a request's
  // time-out together are 6 s): only a fault waits this long, and the
  // benchmark then fails instead of hanging.
  static constexpr std::chrono::seconds kGuard{30};

  explicit Client(std::uint16_t port) : stream_(io_) {
    stream_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // The answer's body. Throws std::runtime_error, naming the step, when the
  // exchange fails or outlasts the guard.
  std::string Send(boost::beast::http::verb verb, const std::string& target,
                   const std::string& form = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (verb == http::verb::put) {
      request.set(http::field::content_type, "application/x-www-form-urlencoded");
      request.body() = form;
      request.prepare_payload();
    }
    http::response<http::string_body> response;
    boost::system::error_code failure;
    const char* step = "write";
    stream_.expires_after(kGuard);
    http::async_write(stream_, request, [&](boost::system::error_code error, std::size_t) {
      if (error) {
        failure = error;
        return;
      }
      step = "read";
      http::async_read(
          stream_, buffer_, response,
          [&](boost::system::error_code read_error, std::size_t) { failure = read_error; });
    });
    io_.restart();
    io_.run();
    if (failure) {
      throw std::runtime_error(std::string(step) + " of " + target + ": " + failure.message());
    }
    return std::move(response.body());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// An Alpaca answer's ErrorNumber is not 0: the call was refused or cancelled.
inline bool AnsweredWithError(std::string_view body) {
  return body.find("\"ErrorNumber\":0,") == std::string_view::npos &&
         body.find("\"ErrorNumber\":0}") == std::string_view::npos;
}

struct Summary {
  double median = 0, p99 = 0, worst = 0;
};

inline Summary Summarize(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(
        values.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99), values.back()};
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// CPU time the process's threads of one name have used, in microseconds:
// what a request costs the server, which the machine's other load disturbs
// less than it does the requests per second.
// The CPU time a /proc stat file counts, user and system, in microseconds.
inline double StatCpuMicroseconds(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;  // gone meanwhile
  // Fields after the parenthesised name: state is 3rd, utime 14th, stime 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  return (std::stod(values[11]) + std::stod(values[12])) * 1e6 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double ThreadCpuMicroseconds(std::string_view name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name == name) total += StatCpuMicroseconds(task.path() / "stat");
  }
  return total;
}

}  // namespace torvik::bench
