#include "sim_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace torvik::sim::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

ClientResult Failed(const error_code& error) {
  ClientResult result;
  result.error = error;
  return result;
}

}  // namespace

TestClient::TestClient(std::uint16_t port) : stream_(io_) {
  const asio::ip::tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  const error_code error = Run([&](auto handler) { stream_.async_connect(endpoint, handler); });
  if (error) throw boost::system::system_error(error, "connect");
}

template <class Start>
error_code TestClient::Run(Start start) {
  error_code result = asio::error::would_block;
  stream_.expires_after(kHangGuard);
  start([&result](const error_code& error, auto&&...) { result = error; });
  io_.restart();
  io_.run();
  return result;
}

ClientResult TestClient::Get(std::string_view command, bool keep_alive) {
  return Send(http::verb::get, "/" + std::string(command), keep_alive);
}

ClientResult TestClient::Send(http::verb method, std::string_view target, bool keep_alive) {
  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(keep_alive);
  const error_code error = Run([&](auto handler) { http::async_write(stream_, request, handler); });
  if (error) return Failed(error);
  return ReadResponse();
}

ClientResult TestClient::SendRaw(std::string_view bytes) {
  Write(bytes);
  return ReadResponse();
}

void TestClient::Write(std::string_view bytes) {
  const error_code error =
      Run([&](auto handler) { asio::async_write(stream_, asio::buffer(bytes), handler); });
  if (error) throw boost::system::system_error(error, "write");
}

ClientResult TestClient::ReadResponse() {
  http::response_parser<http::string_body> parser;
  parser.body_limit(8 * 1024 * 1024);
  const error_code error =
      Run([&](auto handler) { http::async_read(stream_, buffer_, parser, handler); });
  if (error) return Failed(error);
  const auto& response = parser.get();
  ClientResult result;
  result.status = response.result_int();
  result.body = response.body();
  result.content_type = std::string(response[http::field::content_type]);
  result.allow = std::string(response[http::field::allow]);
  result.keep_alive = response.keep_alive();
  return result;
}

error_code TestClient::WaitForClose() {
  while (true) {
    std::array<char, 4096> sink;
    const error_code error =
        Run([&](auto handler) { stream_.async_read_some(asio::buffer(sink), handler); });
    if (error) return error;
  }
}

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
  const ClientResult result = Get(command);
  EXPECT_TRUE(result.answered()) << command << ": " << result.error.message();
  const std::size_t open = result.body.find("<!--");
  const std::size_t close = result.body.find("-->");
  if (open == std::string::npos || close == std::string::npos) return {};
  return result.body.substr(open + 4, close - open - 4);
}

}  // namespace torvik::sim::testing
