// Alpaca discovery: a client sends "alpacadiscovery1" to UDP port 32227 by
// IPv4 broadcast or to the IPv6 multicast group ff12::a1:9aca, and every
// device answers the sender with {"AlpacaPort": N}. The answer is all a
// client needs to reach the API, so a server that only serves this host
// answers only datagrams from this host.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::alpaca {

inline constexpr std::uint16_t kDiscoveryPort = 32227;
inline constexpr std::string_view kDiscoveryMessage = "alpacadiscovery1";
inline constexpr std::string_view kDiscoveryGroup = "ff12::a1:9aca";

struct DiscoveryOptions {
  std::string ipv4_address = "0.0.0.0";
  // Nothing: IPv4 only. A host without IPv6 just goes without.
  std::optional<std::string> ipv6_address = "::";
  std::uint16_t port = kDiscoveryPort;  // 0: a free one, for tests
  // Answer only senders with an address of this host.
  bool local_only = false;
};

class DiscoveryResponder {
 public:
  using Log = std::function<void(std::string_view line)>;

  DiscoveryResponder(boost::asio::io_context& io, DiscoveryOptions options,
                     std::uint16_t alpaca_port, Log log = {});
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds and starts answering on the io_context's threads. Throws
  // boost::system::system_error when the IPv4 socket cannot be bound.
  void Start();
  // Closes the sockets; the answering coroutines then end.
  void Stop();

  std::uint16_t ipv4_port() const;
  std::optional<std::uint16_t> ipv6_port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace torvik::alpaca
