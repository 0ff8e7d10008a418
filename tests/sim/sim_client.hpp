// A small Beast client and a harness around a running simulator, for the
// simulator's tests. The client runs each step to completion on its own
// context with a generous limit, which only ever ends a test that would
// otherwise hang; no test measures time with it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "sim/simulator.hpp"

namespace torvik::sim::testing {

inline constexpr std::chrono::seconds kHangGuard{10};

struct ClientResult {
  boost::system::error_code error;  // what ended the exchange when no reply came
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string allow;
  bool keep_alive = false;

  bool answered() const { return !error; }
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);

  // GET "/" + command, as the driver sends it.
  ClientResult Get(std::string_view command, bool keep_alive = false);
  ClientResult Send(boost::beast::http::verb method, std::string_view target,
                    bool keep_alive = false);
  // Writes bytes as they are, then reads one response.
  ClientResult SendRaw(std::string_view bytes);
  void Write(std::string_view bytes);
  ClientResult ReadResponse();
  // Reads until the server closes; returns what ended the reading.
  boost::system::error_code WaitForClose();

 private:
  template <class Start>
  boost::system::error_code Run(Start start);

  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

using Fields = std::map<std::string, std::string, std::less<>>;

// The pairs of a page's comment; a part without "=" maps to "".
Fields CommentFields(std::string_view page);

// A simulator on an ephemeral loopback port, driven by a manual clock that
// starts at 0 ms. Stopped and joined when the harness goes.
class SimHarness {
 public:
  explicit SimHarness(const std::function<void(SimulatorOptions&)>& configure = {});

  std::uint16_t port() const { return simulator.port(); }
  // One request on a connection of its own, as the driver makes them.
  ClientResult Get(std::string_view command);
  // The comment's fields; fails the test when no 200 page came.
  Fields Ask(std::string_view command);
  // The comment text alone, "OK" or "ERROR=..." or the fields.
  std::string Comment(std::string_view command);

  platform::ManualClock clock;
  Simulator simulator;
};

}  // namespace torvik::sim::testing
