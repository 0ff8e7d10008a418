// The Alpaca tests' client: the shared HTTP test client with the two
// request forms the API takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace torvik::alpaca::testing {

using torvik::testing::HttpReply;
using torvik::testing::kHangGuard;

class AlpacaClient : public torvik::testing::HttpClient {
 public:
  using HttpClient::HttpClient;

  HttpReply Get(std::string_view target) { return Send("GET", target); }
  HttpReply Put(std::string_view target, std::string_view form) {
    return Send("PUT", target, form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
};

// "/api/v1/telescope/0/" + member.
inline std::string Api(std::string_view member_and_query) {
  return "/api/v1/telescope/0/" + std::string(member_and_query);
}

// "/api/v1/telescope/N/" + member.
inline std::string Api(std::size_t device_number, std::string_view member_and_query) {
  return "/api/v1/telescope/" + std::to_string(device_number) + "/" + std::string(member_and_query);
}

}  // namespace torvik::alpaca::testing
