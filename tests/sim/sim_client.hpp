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
#include "support/http_client.hpp"

namespace torvik::sim::testing {

using torvik::testing::kHangGuard;
using ClientResult = torvik::testing::HttpReply;

// The shared HTTP test client with the request forms the controller's
// tests use.
class TestClient : public torvik::testing::HttpClient {
 public:
  using HttpClient::HttpClient;

  // GET "/" + command, as the driver sends it.
  ClientResult Get(std::string_view command, bool keep_alive = false) {
    return Send(boost::beast::http::verb::get, "/" + std::string(command), keep_alive);
  }
  ClientResult Send(boost::beast::http::verb method, std::string_view target,
                    bool keep_alive = false) {
    return HttpClient::Send(boost::beast::http::to_string(method), target, {}, {}, keep_alive);
  }
  ClientResult SendRaw(std::string_view bytes) { return Raw(bytes); }
  ClientResult ReadResponse() { return ReadReply(); }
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
