// A bare Beast GET on loopback, connection per request: the yardstick that
// the driver's own HTTP paths are measured against.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

namespace torvik::testing {

inline std::string BareBeastGet(boost::asio::io_context& io, std::uint16_t port,
                                const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "close");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return std::move(response.body());
}

}  // namespace torvik::testing
