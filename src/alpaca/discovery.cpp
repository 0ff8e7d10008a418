/*
 * Answers Alpaca discovery datagrams over UDP with one fixed JSON reply. Start binds the sockets
 * and spawns one receive coroutine per open socket, each on that socket's own strand; Stop posts
 * the closes to the same strands, which ends the coroutines. IPv4 is required, while an IPv6
 * failure is logged and passed over. With local_only set, a sender must match loopback or an
 * address from the host's interface list before it gets a reply.
 */
#include "alpaca/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <vector>

#include "platform/http_server_support.hpp"

namespace torvik::alpaca {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

using platform::kNoThrow;

std::vector<asio::ip::address> HostAddresses() {
  std::vector<asio::ip::address> addresses;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so FromThisHost then accepts loopback senders only.
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      addresses.push_back(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ifa_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
      addresses.push_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

bool FromThisHost(asio::ip::address sender) {
  if (sender.is_v6() && sender.to_v6().is_v4_mapped()) {
    sender = asio::ip::make_address_v4(asio::ip::v4_mapped, sender.to_v6());
  }
  if (sender.is_loopback()) return true;
  // The list is read afresh for each datagram, so an address gained or lost while running counts
  // at once.
  for (asio::ip::address own : HostAddresses()) {
    // Link-local senders carry a scope; the interface list does not.
    if (own.is_v6() && sender.is_v6()) {
      if (own.to_v6().to_bytes() == sender.to_v6().to_bytes()) return true;
    } else if (own == sender) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct DiscoveryResponder::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, DiscoveryOptions opts, std::uint16_t port, Log sink)
      : options(std::move(opts)),
        alpaca_port(port),
        log(std::move(sink)),
        v4(asio::make_strand(io)),
        v6(asio::make_strand(io)) {}

  void Note(std::string_view line) const {
    if (log) log(line);
  }

  // The reply and the receive buffer live in the coroutine frame, so they stay valid across each
  // co_await. For port 11111 the reply is {"AlpacaPort":11111}.
  asio::awaitable<void> Answer(udp::socket& socket) {
    const std::string reply = "{\"AlpacaPort\":" + std::to_string(alpaca_port) + "}";
    std::array<char, 256> datagram{};
    while (socket.is_open()) {
      udp::endpoint sender;
      const auto [error, size] =
          co_await socket.async_receive_from(asio::buffer(datagram), sender, kNoThrow);
      // Stop's close cancels the pending receive; without this exit the loop would take that for a
      // passing error.
      if (error == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (error) continue;  // an ICMP error from an earlier answer, say
      const std::string_view message(datagram.data(), size);
      // Only the start has to match, so bytes after the message are tolerated; an empty or shorter
      // datagram is dropped.
      if (!message.starts_with(kDiscoveryMessage)) continue;
      if (options.local_only && !FromThisHost(sender.address())) continue;
      // Unicast to the sender, as the protocol has it.
      co_await socket.async_send_to(asio::buffer(reply), sender, kNoThrow);
    }
  }

  // The first step to fail leaves its error set and the later steps are skipped, so the note names
  // the real cause. The socket is then closed, which Start reads as no IPv6.
  void OpenIpv6() {
    boost::system::error_code error;
    const auto address = asio::ip::make_address_v6(*options.ipv6_address, error);
    if (!error) v6.open(udp::v6(), error);
    // Keeps IPv4 traffic off this socket; the v4 socket takes it.
    if (!error) v6.set_option(asio::ip::v6_only(true), error);
    if (!error) v6.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) v6.bind({address, options.port}, error);
    if (error) {
      Note("discovery: no IPv6 (" + error.message() + "); answering on IPv4 only");
      v6.close(error);
      return;
    }
    // Link-local multicast needs a membership on each interface.
    const auto group = asio::ip::make_address_v6(kDiscoveryGroup);
    if (address.is_unspecified()) {
      if (struct if_nameindex* names = ::if_nameindex(); names != nullptr) {
        // The array ends with an entry of index 0. An interface that refuses the membership is
        // passed over and the others still join.
        for (const struct if_nameindex* name = names; name->if_index != 0; ++name) {
          boost::system::error_code ignored;
          v6.set_option(asio::ip::multicast::join_group(group, name->if_index), ignored);
        }
        ::if_freenameindex(names);
      }
    }
  }

  DiscoveryOptions options;
  std::uint16_t alpaca_port;
  Log log;
  udp::socket v4;
  udp::socket v6;
  std::uint16_t v4_port = 0;
  std::optional<std::uint16_t> v6_port;
};

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, DiscoveryOptions options,
                                       std::uint16_t alpaca_port, Log log)
    : impl_(std::make_shared<Impl>(io, std::move(options), alpaca_port, std::move(log))) {}

// Drops only this object's reference: running coroutines hold Impl through their handlers, so Stop
// is what ends the answering.
DiscoveryResponder::~DiscoveryResponder() = default;

void DiscoveryResponder::Start() {
  Impl& impl = *impl_;
  const auto address = asio::ip::make_address_v4(impl.options.ipv4_address);
  impl.v4.open(udp::v4());
  // Other Alpaca servers on this host listen on the same port.
  impl.v4.set_option(asio::socket_base::reuse_address(true));
  impl.v4.bind({address, impl.options.port});
  // Read back from the socket because port 0 lets the system choose; IPv6 may then get a different
  // number.
  impl.v4_port = impl.v4.local_endpoint().port();
  if (impl.options.ipv6_address) impl.OpenIpv6();
  if (impl.v6.is_open()) impl.v6_port = impl.v6.local_endpoint().port();

  const auto self = impl_;
  // The completion handler holds self, keeping Impl and its socket alive until the coroutine ends,
  // and swallows an exception that ends it.
  asio::co_spawn(impl.v4.get_executor(), self->Answer(self->v4),
                 [self](const std::exception_ptr&) {});
  if (impl.v6.is_open()) {
    asio::co_spawn(impl.v6.get_executor(), self->Answer(self->v6),
                   [self](const std::exception_ptr&) {});
  }
}

void DiscoveryResponder::Stop() {
  const auto self = impl_;
  // Closing on the socket's strand keeps it from running alongside the coroutine that uses the
  // socket. Stop returns without waiting for the close.
  asio::post(impl_->v4.get_executor(), [self] {
    boost::system::error_code ignored;
    self->v4.close(ignored);
  });
  asio::post(impl_->v6.get_executor(), [self] {
    boost::system::error_code ignored;
    self->v6.close(ignored);
  });
}

std::uint16_t DiscoveryResponder::ipv4_port() const {
  return impl_->v4_port;
}

std::optional<std::uint16_t> DiscoveryResponder::ipv6_port() const {
  return impl_->v6_port;
}

}  // namespace torvik::alpaca
