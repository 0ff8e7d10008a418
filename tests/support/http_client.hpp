// A small blocking HTTP client for tests of our servers: one connection,
// each step run to completion on its own context under a generous limit
// that only ever ends a test that would otherwise hang. No test measures
// time with it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace torvik::testing {

inline constexpr std::chrono::seconds kHangGuard{20};

struct HttpReply {
  boost::system::error_code error;  // what ended the exchange when no reply came
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
  bool keep_alive = false;

  bool answered() const { return !error; }
  std::string header(std::string_view name) const;
  // The body as JSON; a test failure (and null) when it is not.
  boost::json::value json() const;
};

class HttpClient {
 public:
  // `from`: the local address to connect from (another loopback address
  // makes another peer); any when empty.
  explicit HttpClient(std::uint16_t port, std::string_view address = "127.0.0.1",
                      std::string_view from = {});

  HttpReply Send(std::string_view method, std::string_view target, std::string_view body = {},
                 const std::map<std::string, std::string>& headers = {}, bool keep_alive = true);
  // Writes bytes as they are, then reads one response.
  HttpReply Raw(std::string_view bytes);
  void Write(std::string_view bytes);
  HttpReply ReadReply();
  // Reads what has come, raw (after what ReadReply has kept); 0 and the
  // error at the end.
  std::size_t ReadSome(char* into, std::size_t size, boost::system::error_code& error);
  // Reads until the server closes; returns what ended the reading.
  boost::system::error_code WaitForClose();

 private:
  template <class Start>
  boost::system::error_code Run(Start start);

  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace torvik::testing
