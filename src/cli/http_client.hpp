// A small blocking HTTP/1.1 client for the command line's talks with Alpaca
// servers: one request per connection, every step under a time-out, and a
// failure told by the step that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvik::cli {

struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;

  std::string url() const;  // "http://host:port"
};

// "http://HOST:PORT", "http://HOST:PORT/" or "HOST:PORT"; nothing for any
// other text (a path, another scheme, no port).
std::optional<ServerAddress> ParseServerAddress(std::string_view text);

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Thrown when no answer came: the message names the step and the reason.
class HttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::seconds kHttpStepTimeout{10};

// `form` goes as an application/x-www-form-urlencoded body (PUT); a GET
// carries its parameters in the target.
HttpAnswer HttpRequest(const ServerAddress& server, std::string_view method,
                       std::string_view target, std::string_view form = {},
                       std::chrono::milliseconds timeout = kHttpStepTimeout);

// Percent-encodes a form value or a query value.
std::string FormEncode(std::string_view text);

}  // namespace torvik::cli
