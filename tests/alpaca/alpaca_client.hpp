// A small blocking HTTP client for the server's tests: one connection,
// kept alive across requests, each step run to completion on its own
// context under a generous limit that only ever ends a test that would
// otherwise hang. No test measures time with it.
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

namespace torvik::alpaca::testing {

inline constexpr std::chrono::seconds kHangGuard{20};

struct Reply {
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

class AlpacaClient {
 public:
  explicit AlpacaClient(std::uint16_t port, std::string_view address = "127.0.0.1");

  Reply Get(std::string_view target);
  Reply Put(std::string_view target, std::string_view form);
  Reply Send(std::string_view method, std::string_view target, std::string_view body = {},
             const std::map<std::string, std::string>& headers = {});
  // Writes bytes as they are, then reads one response.
  Reply Raw(std::string_view bytes);
  void Write(std::string_view bytes);
  Reply ReadReply();
  // Reads until the server closes; returns what ended the reading.
  boost::system::error_code WaitForClose();

 private:
  template <class Start>
  boost::system::error_code Run(Start start);

  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// "/api/v1/telescope/0/" + member.
std::string Api(std::string_view member_and_query);

}  // namespace torvik::alpaca::testing
