/*
 * Sorts the errors of a connection and ends it to match. When a request is unreadable, the client
 * still gets a status chosen from the error, and LingeringClose follows the refusal; CloseNow ends
 * a connection at once and is also the last step of the lingering close. Failures while closing
 * are dropped.
 */
#include "platform/http_server_support.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace torvik::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Short enough that a freed descriptor is used soon, long enough that a
// listener out of them costs nothing meanwhile.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

}  // namespace

bool IsExpectedEnding(const error_code& error) {
  // A partial_message is absent here and excluded by IsUnreadableRequest too: a request cut off
  // midway is no ordinary ending, yet gets no answer.
  return error == http::error::end_of_stream || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::operation_aborted ||
         error == beast::error::timeout || error == asio::error::broken_pipe ||
         error == asio::error::not_connected || error == asio::error::bad_descriptor;
}

bool IsUnreadableRequest(const error_code& error) {
  // The parser's own errors, but for the two that say the bytes stopped
  // coming rather than that they were wrong.
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

bool HasBodyOfUnknownLength(const HttpRequest& request) {
  // With "gzip, chunked" the last coding marks the end of the body, so this is false; with "gzip"
  // alone it is true.
  return request.count(http::field::transfer_encoding) > 0 && !request.chunked();
}

http::status StatusForUnreadableRequest(const error_code& error) {
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

void CloseNow(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> LingeringClose(beast::tcp_stream& stream, std::chrono::milliseconds most_time,
                                     std::size_t most_bytes) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Set once, not before each read, so a client that trickles bytes cannot extend the wait.
  stream.expires_after(most_time);
  std::array<char, 4096> sink{};
  // The limit is checked between reads: with most_bytes at 10,000 and full 4,096-byte reads, the
  // loop stops after the third, at 12,288.
  for (std::size_t drained = 0; drained < most_bytes;) {
    const auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) break;
    drained += bytes;
  }
  CloseNow(stream);
}

asio::awaitable<void> PauseAfterAcceptError(asio::ip::tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor(), kAcceptErrorPause);
  co_await pause.async_wait(kNoThrow);
}

}  // namespace torvik::platform
