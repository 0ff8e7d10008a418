/*
 * Turns asynchronous Asio and Beast operations into blocking calls: Run starts each one and drives
 * the client's own context until it has finished. Send and Raw write a request and leave the
 * answer to ReadReply, which keeps bytes read past one response in buffer_ for the next ReadReply
 * or ReadSome. Connecting and Write throw on failure, while replies carry the error.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "automation/text.hpp"

namespace torvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The lookup is case-sensitive and names are stored in lower case, so ask for "content-type"; a
// missing header looks the same as an empty one.
std::string HttpReply::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

boost::json::value HttpReply::json() const {
  error_code failure;
  boost::json::value value = boost::json::parse(body, failure);
  EXPECT_FALSE(failure) << "not JSON: " << body;
  return value;
}

HttpClient::HttpClient(std::uint16_t port, std::string_view address, std::string_view from)
    : stream_(io_) {
  const asio::ip::tcp::endpoint endpoint{asio::ip::make_address(address), port};
  // Binding must come before connecting to fix the local address; port 0 lets the system pick a
  // free port.
  if (!from.empty()) {
    stream_.socket().open(endpoint.protocol());
    stream_.socket().bind({asio::ip::make_address(from), 0});
  }
  const error_code error = Run([&](auto handler) { stream_.async_connect(endpoint, handler); });
  if (error) throw boost::system::system_error(error, "connect");
}

template <class Start>
error_code HttpClient::Run(Start start) {
  error_code result = asio::error::would_block;
  // The deadline is set anew for each operation; when it passes, the handler gets a timeout error.
  stream_.expires_after(kHangGuard);
  start([&result](const error_code& error, auto&&...) { result = error; });
  // A context that has run out of work stays stopped, so without restart the next run would return
  // at once and leave would_block as the result.
  io_.restart();
  io_.run();
  return result;
}

HttpReply HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                           const std::map<std::string, std::string>& headers, bool keep_alive) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::string(body);
  request.keep_alive(keep_alive);
  // An empty PUT or POST still gets a Content-Length of 0.
  if (!body.empty() || method == "PUT" || method == "POST") request.prepare_payload();
  const error_code error = Run([&](auto handler) { http::async_write(stream_, request, handler); });
  if (error) return HttpReply{error};
  return ReadReply();
}

HttpReply HttpClient::Raw(std::string_view bytes) {
  // A server may answer and stop reading before all of it is sent (an
  // oversized request); the answer is what counts.
  Run([&](auto handler) { asio::async_write(stream_, asio::buffer(bytes), handler); });
  return ReadReply();
}

void HttpClient::Write(std::string_view bytes) {
  const error_code error =
      Run([&](auto handler) { asio::async_write(stream_, asio::buffer(bytes), handler); });
  if (error) throw boost::system::system_error(error, "write");
}

std::size_t HttpClient::ReadSome(char* into, std::size_t size, error_code& error) {
  // Bytes left over from ReadReply go first, without touching the socket: with 10 buffered and a
  // size of 4, three calls return 4, 4 and 2.
  if (buffer_.size() > 0) {
    const std::size_t taken = asio::buffer_copy(asio::buffer(into, size), buffer_.data());
    buffer_.consume(taken);
    error = {};
    return taken;
  }
  std::size_t got = 0;
  error = Run([&](auto handler) {
    stream_.async_read_some(asio::buffer(into, size),
                            [handler, &got](const error_code& failure, std::size_t bytes) mutable {
                              got = bytes;
                              handler(failure);
                            });
  });
  return got;
}

HttpReply HttpClient::ReadReply() {
  http::response_parser<http::string_body> parser;
  parser.body_limit(8 * 1024 * 1024);
  const error_code error =
      Run([&](auto handler) { http::async_read(stream_, buffer_, parser, handler); });
  if (error) return HttpReply{error};
  const auto& response = parser.get();
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  reply.keep_alive = response.keep_alive();
  for (const auto& field : response) {
    reply.headers[automation::ToLowerAscii(field.name_string())] = std::string(field.value());
  }
  return reply;
}

// The loop ends only through an error: end of file when the server closes, or a timeout after 20
// seconds of silence.
error_code HttpClient::WaitForClose() {
  while (true) {
    std::array<char, 4096> sink;
    const error_code error =
        Run([&](auto handler) { stream_.async_read_some(asio::buffer(sink), handler); });
    if (error) return error;
  }
}

}  // namespace torvik::testing
