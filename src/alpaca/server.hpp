// The Alpaca server: HTTP/1.1 on its own threads for the device API, the
// management API and the setup pages, with discovery beside it. This is the
// listener and the sessions (read, hand to the request handler, write,
// time-outs, the connection cap, shutdown); the answers are the request
// handler's (alpaca/handlers.hpp), and the telescopes' calls reach the
// driver's apartment through the call gate (alpaca/call_gate.hpp), so no
// HTTP thread ever waits for the driver. The server serves telescopes 0 to
// N-1, one TelescopeDevice each, in the order of its list; one gate, so the
// ServerTransactionIDs count over all of them.
//
//   platform::Apartment apartment;               // run by some thread
//   alpaca::TelescopeDevice first({}), second({...});
//   apartment.PostCall([&] { first.Prepare(); second.Prepare(); });
//   alpaca::Server server(options, apartment, {{&first, &first_pages}, {&second}});
//   server.Start();                              // binds and serves
//   ...
//   server.Stop();                               // while the apartment still runs
//
// The cap holds against clients that only take up room, from one address
// or from a few. A new connection must begin its first request within
// first_request_timeout, its header must then arrive within
// header_timeout and all of it within read_timeout. One peer holds at most
// its share, and peers that hold many together leave a reserve for peers
// that hold few. A newcomer past those waits, among a bounded number of
// pending ones, for its header: only a request may close a connection
// that is not being answered to make room (one idle between requests; one
// not begun or still sending its header, once it has been at it for
// stall_grace, or at once when its peer holds more than one more than the
// newcomer's), the longest-waiting of the peer holding most, and only the
// peer's own or one of a peer holding more. A pending connection that
// sends no header within stall_grace, or finds nothing to close, gets the
// 503.
//
// Requests that wait (long polls of the log page, the panels' event
// streams) are counted apart, with a cap and a per-peer share of their
// own, and end as soon as their client hangs up. A peer at its share ends
// its own oldest; at the cap, the peer holding most ends its oldest if it
// holds more than the newcomer's peer, else the newcomer gets the 503.
//
// Stop closes every connection and returns once the calls already handed
// to the apartment have come back, so the apartment must still be running
// then; a hung controller delays it by at most the driver's own time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alpaca/device.hpp"
#include "alpaca/discovery.hpp"
#include "alpaca/handlers.hpp"
#include "alpaca/pages.hpp"
#include "platform/apartment.hpp"

namespace torvik::alpaca {

inline constexpr std::uint16_t kDefaultPort = 11111;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = kDefaultPort;  // 0: a free one
  // Nothing: no discovery. local_only is decided from `address`.
  std::optional<DiscoveryOptions> discovery = DiscoveryOptions{};
  std::size_t threads = 2;
  std::size_t max_connections = 128;
  // How many of those one peer address may hold; nothing: half the cap.
  std::optional<std::size_t> max_connections_per_peer;
  // Kept for peers holding fewer than `few_connections`: peers holding
  // more may not take the last of these. Nothing: a quarter of the cap,
  // and an eighth of it (at least 2).
  std::optional<std::size_t> reserved_connections;
  std::optional<std::size_t> few_connections;
  // Long polls and event streams, counted apart from the cap above: in all
  // and per peer address.
  std::size_t max_waiting_requests = 32;
  std::size_t max_waiting_requests_per_peer = 8;
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 16 * 1024;
  // A new connection must begin its first request within this...
  std::chrono::milliseconds first_request_timeout{5'000};
  // ...a kept-alive one may wait this long for its next request...
  std::chrono::milliseconds idle_timeout{120'000};
  // ...but once a request has begun, its header must arrive within this
  // (or read_timeout if shorter)...
  std::chrono::milliseconds header_timeout{2'000};
  // ...and all of it within this.
  std::chrono::milliseconds read_timeout{10'000};
  // A connection that has not begun its request, or is still sending its
  // header, this long may be closed to make room.
  std::chrono::milliseconds stall_grace{500};
  // An event stream sends the panel's readings this often.
  std::chrono::milliseconds event_interval{500};
  std::chrono::milliseconds write_timeout{10'000};
  ServerIdentity identity;
  // Style sheet and icon for the pages; none when empty or missing.
  std::filesystem::path web_root;
  // A server of one telescope: its setup dialog and log pages; without them
  // its page only shows the device. A server of several has each one's in
  // its list of devices.
  SetupDialogPages* setup_pages = nullptr;
  // Names (besides its IP addresses, `localhost` and the machine's own
  // names) that clients may reach the server under; every other name in
  // Host is refused.
  std::vector<std::string> allowed_hosts;
  // Called on the apartment thread after each driver call.
  std::function<void(const CallRecord&)> on_call;
  // Refused requests and connection faults, from the HTTP threads.
  std::function<void(std::string_view line)> log;
};

class Server {
 public:
  // Telescope N is devices[N]; throws std::invalid_argument as the request
  // handler does (an empty list, a shared UniqueID...).
  Server(ServerOptions options, platform::Apartment& apartment, std::vector<ServedDevice> devices);
  // A server of one telescope, with options.setup_pages as its pages.
  Server(ServerOptions options, platform::Apartment& apartment, TelescopeDevice& device);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the HTTP port (and discovery) and starts serving. Throws
  // boost::system::system_error when an address cannot be bound. The
  // driver object is made by the device's Prepare, or else by the first
  // call.
  void Start();
  void Stop();

  std::uint16_t port() const;
  std::optional<std::uint16_t> discovery_port() const;
  std::optional<std::uint16_t> discovery_ipv6_port() const;
  // http://address:port
  std::string base_url() const;

  // What the server holds now: connections counted against the cap, and
  // long polls and event streams counted apart.
  struct Held {
    std::size_t connections = 0;
    std::size_t waiting = 0;
  };
  Held held() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace torvik::alpaca
