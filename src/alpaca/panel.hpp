// The control panel of each telescope, at /mount/N, and the server's home
// page that links every telescope's panel, setup page and log page.
//
// Whoever watches, the controller is asked no more than the driver asks it
// anyway: the panel keeps one set of readings per telescope, shared by all
// its pages, and refreshes it only when a page's event stream (or a GET of
// /state) wants the next event and it is older than the driver's polling
// interval; with no page open it asks nothing. The
// readings go to the driver in one hand-over through the call gate, so
// they cost the apartment one turn and leave the call log to the clients.
//
// What the panel changes goes through the server's own device API, as an
// Alpaca client's request would (the same checks, errors and log line);
// a change is a POST of JSON from the panel itself, with the token the
// server gave that page, from the page's own origin, as the setup pages do.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "alpaca/call_gate.hpp"
#include "alpaca/device.hpp"
#include "alpaca/pages.hpp"
#include "alpaca/setup_pages.hpp"
#include "platform/catalogue.hpp"
#include "platform/clock.hpp"
#include "platform/http_server_support.hpp"

namespace torvik::alpaca {

// The server's own device API, as a client reaches it.
using DeviceApiCall =
    std::function<boost::asio::awaitable<platform::HttpResponse>(const platform::HttpRequest&)>;

class MountPanel {
 public:
  MountPanel(std::size_t device_number, TelescopeDevice& device, CallGate& gate);
  MountPanel(const MountPanel&) = delete;
  MountPanel& operator=(const MountPanel&) = delete;

  std::size_t device_number() const { return device_number_; }
  PageTokens& tokens() { return tokens_; }

  // The shared readings with their age; refreshed first when they are
  // older than the driver's polling interval and no other page is
  // refreshing them already.
  boost::asio::awaitable<boost::json::object> State();
  // One of the page's actions (connect, slew, sync, abort, home, pulse,
  // tracking), through `api`; `host` is the Host the page was served
  // under.
  boost::asio::awaitable<boost::json::object> Act(const boost::json::object& request,
                                                  const DeviceApiCall& api, std::string_view host);
  // A hand-pad action of the page whose token `token` is (pad_press,
  // pad_alive, pad_release), through the driver's hand pad in one call on
  // the apartment; the page is the pad's owner.
  boost::asio::awaitable<boost::json::object> HandPad(const boost::json::object& request,
                                                      std::string_view action,
                                                      std::string_view token);
  // A name of the catalogue, placed for now and for the mount's site as
  // last read; with the names that start like it.
  boost::json::object Find(std::string_view name) const;
  // The brighter stars and the planets, of date, for the sky chart.
  boost::json::object Sky() const;

 private:
  boost::asio::awaitable<void> Refresh();
  std::optional<platform::Site> KnownSite() const;
  std::optional<double> KnownSiderealTime() const;
  boost::asio::awaitable<boost::json::object> Put(const DeviceApiCall& api, std::string_view host,
                                                  std::string_view member, std::string body);

  const std::size_t device_number_;
  TelescopeDevice& device_;
  CallGate& gate_;
  platform::Clock& clock_;
  PageTokens tokens_;

  mutable std::mutex mutex_;
  boost::json::object readings_;
  std::optional<std::int64_t> taken_ms_;  // on the apartment's clock
  std::int64_t taken_utc_ms_ = 0;
  std::int64_t interval_ms_ = 500;  // the driver's polling interval
  bool refreshing_ = false;
  bool stale_ = false;  // a change was made since they were read
  std::uint64_t generation_ = 0;
  std::string last_error_;
  std::atomic<std::uint32_t> transaction_{0};
};

// /mount/N
std::string PanelPath(std::size_t device_number);
// The panel's page; everything it shows comes by script from the state.
std::string PanelPageHtml(std::string_view token, const PageDevice& device);
// The server's home page: each telescope with its panel, setup and log.
std::string HomePageHtml(const ServerIdentity& identity, std::span<const MountListing> mounts);

}  // namespace torvik::alpaca
