/*
 * Runs a simulator for a test and turns its pages into values to assert on. Each request opens a
 * connection of its own to the simulator's port. Ask parses the page's first HTML comment into
 * fields, while Comment gives its raw text; both report problems with EXPECT, so the test carries
 * on with whatever came back.
 */
#include "sim_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace torvik::sim::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

Fields CommentFields(std::string_view page) {
  Fields fields;
  const std::size_t open = page.find("<!--");
  if (open == std::string_view::npos) return fields;
  const std::size_t close = page.find("-->", open);
  if (close == std::string_view::npos) return fields;
  std::string_view comment = page.substr(open + 4, close - open - 4);
  while (!comment.empty()) {
    const std::size_t amp = comment.find('&');
    const std::string_view part = comment.substr(0, amp);
    const std::size_t equals = part.find('=');
    // Only the first equals sign splits, and emplace keeps the first of repeated names:
    // "a=1=2&a=3" gives a as "1=2".
    fields.emplace(part.substr(0, equals),
                   equals == std::string_view::npos ? "" : part.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    comment.remove_prefix(amp + 1);
  }
  return fields;
}

namespace {

SimulatorOptions HarnessOptions(platform::Clock& clock,
                                const std::function<void(SimulatorOptions&)>& configure) {
  SimulatorOptions options;
  options.clock = &clock;
  if (configure) configure(options);
  return options;
}

}  // namespace

// The clock is declared before the simulator, so it exists when its address goes into the options
// and outlives the simulator.
SimHarness::SimHarness(const std::function<void(SimulatorOptions&)>& configure)
    : simulator(HarnessOptions(clock, configure)) {
  simulator.Start();
}

ClientResult SimHarness::Get(std::string_view command) {
  return TestClient(port()).Get(command);
}

Fields SimHarness::Ask(std::string_view command) {
  const ClientResult result = Get(command);
  EXPECT_TRUE(result.answered()) << command << ": " << result.error.message();
  EXPECT_EQ(result.status, 200u) << command;
  return CommentFields(result.body);
}

std::string SimHarness::Comment(std::string_view command) {
  // The status is not checked, so the comment of an error page can be read too.
  const ClientResult result = Get(command);
  EXPECT_TRUE(result.answered()) << command << ": " << result.error.message();
  const std::size_t open = result.body.find("<!--");
  const std::size_t close = result.body.find("-->");
  if (open == std::string::npos || close == std::string::npos) return {};
  return result.body.substr(open + 4, close - open - 4);
}

}  // namespace torvik::sim::testing
