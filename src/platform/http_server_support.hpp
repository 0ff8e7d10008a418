// The plumbing both HTTP servers of this system share, the Alpaca server and
// the controller simulator: the messages they read and write, steps that
// hand back their error instead of throwing, the one rule that tells a connection's ordinary
// endings from a request that cannot be read, the status such a request gets, closing after a
// refusal without losing it, and the pause after a failed accept.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

namespace torvik::platform {

// Requests and answers are small and read whole.
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Every step hands back its error as a value, so that an expected ending is
// told apart from a fault by looking at it rather than by catching it.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Endings that are part of a connection's life (the client closed or hung
// up, a time-out ran out, the server is stopping), not faults worth a line.
bool IsExpectedEnding(const boost::system::error_code& error);

// A read that failed on bytes that are not HTTP, or on a request past a
// limit: the client is still there and gets a refusal before the
// connection closes, since the stream cannot be resynchronised after it.
// Any other failure (the client closed, went quiet, or was cut off
// mid-request) leaves no one to answer.
bool IsUnreadableRequest(const boost::system::error_code& error);

// A request with a Transfer-Encoding that does not end in chunked: the end
// of its body cannot be told, and it must be refused and the connection
// closed.
bool HasBodyOfUnknownLength(const HttpRequest& request);

// 431 for an oversized header, 413 for an oversized body, else 400.
boost::beast::http::status StatusForUnreadableRequest(const boost::system::error_code& error);

// Shuts both ways and closes, ignoring errors: the peer may be gone already.
void CloseNow(boost::beast::tcp_stream& stream);

// Closes after a refusal without losing it. Closing while the client is
// still sending (an oversized body, say) resets the connection, and the
// reset can overtake the refusal on its way: so stop sending, read what
// still comes for a while, within limits, until the client has seen the
// answer and closes too, then close.
boost::asio::awaitable<void> LingeringClose(boost::beast::tcp_stream& stream,
                                            std::chrono::milliseconds most_time,
                                            std::size_t most_bytes);

// After a failed accept (out of descriptors, typically): waits a moment, so
// that the listener does not spin on the same failure while the other
// connections end.
boost::asio::awaitable<void> PauseAfterAcceptError(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace torvik::platform
