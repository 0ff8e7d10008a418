/*
 * Sends one HTTP request over a fresh connection and returns the answer, with helpers that read
 * and write server addresses and percent-encode values. HttpRequest resolves, connects, writes and
 * reads in that order, each an asynchronous call driven to its end by the local run helper, so the
 * caller sees a plain blocking function. A step that fails throws HttpFailure, while a complete
 * answer is returned whatever its status, 404 included, for the caller to judge. Calls share no
 * state: context, stream and buffers are locals.
 */
#include "cli/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "torvik/version.hpp"

namespace torvik::cli {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

std::string ServerAddress::url() const {
  // An IPv6 host needs brackets, or its colons would run into the one before the port.
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ServerAddress> ParseServerAddress(std::string_view text) {
  std::string with_scheme(text);
  // Without a scheme in front, the parser could take the host in HOST:PORT for the scheme.
  if (with_scheme.find("://") == std::string::npos) with_scheme = "http://" + with_scheme;
  const auto parsed = boost::urls::parse_absolute_uri(with_scheme);
  if (!parsed || parsed->scheme() != "http" || !parsed->has_port() || parsed->host().empty() ||
      parsed->has_query() || parsed->has_userinfo()) {
    return std::nullopt;
  }
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;
  const std::string_view port_text = parsed->port();
  unsigned port = 0;
  // The whole text must be a number from 1 to 65535. An empty port, as in "HOST:", fails here, and
  // 65536 parses but is refused by the range.
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  ServerAddress address;
  address.host = parsed->host_address();
  // The host is kept without brackets; url() puts them back.
  if (address.host.size() > 2 && address.host.front() == '[') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned cast keeps bytes from 0x80 up from giving a negative index: 0xE9 splits into 14
    // and 9 and becomes %E9. A space becomes %20, not a plus sign.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

HttpAnswer HttpRequest(const ServerAddress& server, std::string_view method,
                       std::string_view target, std::string_view form,
                       std::chrono::milliseconds timeout) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code error;
  // Each step runs to completion on this thread's own context under its
  // time-out; the failure says which step it was.
  const auto run = [&](std::string_view step) {
    // A context that has run out of work stays stopped; without the restart the next run() would
    // return at once, with its operation still pending and error still clear.
    io.restart();
    io.run();
    if (error) {
      throw HttpFailure(std::string(step) + " " + server.url() + ": " + error.message());
    }
  };

  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(server.host, std::to_string(server.port),
                         [&](const beast::error_code& e, tcp::resolver::results_type results) {
                           error = e;
                           endpoints = std::move(results);
                         });
  run("resolving");

  // The expiry is set anew before connecting, sending and reading, so that time spent in one does
  // not shorten the next.
  stream.expires_after(timeout);
  stream.async_connect(endpoints,
                       [&](const beast::error_code& e, const tcp::endpoint&) { error = e; });
  run("connecting to");

  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, server.host + ":" + std::to_string(server.port));
  request.set(http::field::user_agent, "torvik/" + std::string(kVersionText));
  request.set(http::field::accept, "application/json");
  if (!form.empty() || request.method() == http::verb::put) {
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = std::string(form);
  }
  request.keep_alive(false);
  // Must come after the body is set, since it derives Content-Length from it.
  request.prepare_payload();
  stream.expires_after(timeout);
  http::async_write(stream, request, [&](const beast::error_code& e, std::size_t) { error = e; });
  run("sending to");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer over 1 MiB fails the read step instead of growing without bound.
  parser.body_limit(1024 * 1024);
  stream.expires_after(timeout);
  http::async_read(stream, buffer, parser,
                   [&](const beast::error_code& e, std::size_t) { error = e; });
  run("reading the answer of");

  beast::error_code ignored;
  // The answer is complete by now, so an error from the shutdown is of no interest.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  return answer;
}

}  // namespace torvik::cli
