// The server's answers, request in and response out, with no socket in
// sight: the device API (parsed against the routes of the telescope the
// path names and handed through the call gate to its driver), the management API, the pages and
// their files, and the refusals of everything else. The session only reads
// a request, awaits Handle and writes what it gives; tests feed requests
// to Handle directly.
//
//   CallGate gate(apartment);
//   RequestHandler handler(options, gate, {{&mount0, &pages0}, {&mount1, &pages1}});
//   HttpResponse response = co_await handler.Handle(request);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alpaca/call_gate.hpp"
#include "alpaca/device.hpp"
#include "alpaca/pages.hpp"
#include "alpaca/panel.hpp"
#include "alpaca/protocol.hpp"
#include "alpaca/setup_pages.hpp"
#include "alpaca/web_assets.hpp"
#include "platform/http_server_support.hpp"

namespace torvik::alpaca {

using platform::HttpRequest;
using platform::HttpResponse;

// A plain-text answer with the server's usual fields: the refusals, and
// what the session answers itself (a request it cannot read, a connection
// over the cap).
HttpResponse TextResponse(boost::beast::http::status status, std::string text);

// One driver call, as the log line per call reports it.
struct CallRecord {
  // Set when the server has several telescopes.
  std::optional<std::size_t> device_number;
  ClientIds ids;
  std::uint32_t server_transaction_id = 0;
  Verb verb = Verb::Get;
  std::string path;  // the member's path element
  std::int32_t error_number = 0;
  std::int32_t hresult = 0;  // the driver's own number when it failed
  std::string error_message;
  std::int64_t duration_us = 0;  // on the apartment, by the apartment's clock
};

// "PUT slewtocoordinates client 7 transaction 12 server 345: 0 (1.2 ms)",
// after "telescope 2 " on a server of several.
std::string FormatCallRecord(const CallRecord& record);

struct HandlerOptions {
  ServerIdentity identity;
  // Style sheet and icon for the pages; none when empty or missing.
  std::filesystem::path web_root;
  // Called on the apartment thread after each driver call.
  std::function<void(const CallRecord&)> on_call;
  // Refused requests and internal errors, from the threads that handle them.
  std::function<void(std::string_view line)> log;
  // A server of one telescope: its setup dialog and log pages, on the
  // apartment; none: its page only shows the device. A server of several
  // has them in its list of devices instead.
  SetupDialogPages* setup_pages = nullptr;
  // Names the server answers under besides its IP addresses, `localhost`
  // and the machine's own names (MachineHostNames); in any casing.
  std::vector<std::string> allowed_hosts;
};

// This machine's names: its host name and, where the resolver knows it,
// its fully qualified name (what `hostname` and `hostname -f` print).
std::vector<std::string> MachineHostNames();

// Whether a Host field's value names this server: an IP literal (v4, or
// v6 in brackets) with any port or none, or one of `names` (compared in
// any casing, a final dot ignored) with any port or none.
bool IsOwnHost(std::string_view host, const std::vector<std::string>& names);

// One of the telescopes a server serves; its device number is its place in
// the server's list.
struct ServedDevice {
  TelescopeDevice* device = nullptr;
  // Its setup dialog and log pages; none: its page only shows the device.
  SetupDialogPages* setup_pages = nullptr;
};

class RequestHandler {
 public:
  // Reads the pages' files from the web root now. Throws
  // std::invalid_argument for an empty list, a missing device, two
  // devices with one UniqueID, or options.setup_pages beside a list.
  RequestHandler(HandlerOptions options, CallGate& gate, std::vector<ServedDevice> devices);
  // A server of one telescope, with options.setup_pages as its pages.
  RequestHandler(HandlerOptions options, CallGate& gate, TelescopeDevice& device);
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // What the server page tells of the server; set before serving starts.
  void SetPorts(std::uint16_t http_port, std::uint16_t discovery_port);

  // Never throws: what goes wrong inside is the server's fault, a 500. The
  // response's version and keep-alive are the session's to set.
  // `caller`: told by the session when the client hangs up, so that a
  // driver call still waiting for its turn is dropped.
  boost::asio::awaitable<HttpResponse> Handle(const HttpRequest& request,
                                              std::shared_ptr<const Caller> caller = nullptr);

  // Requests that wait long for their answer (a long poll of the log
  // page) or never end (a panel's event stream): the session counts them
  // apart from the rest, and ends them when their client goes.
  enum class Lasting { Brief, LongPoll, EventStream };
  Lasting HowLong(const HttpRequest& request) const;
  // The panel whose readings an event stream (GET /mount/N/events) carries,
  // or the answer that refuses it. With `?token=` of its page, the stream
  // counts as that page's use of its token.
  std::variant<MountPanel*, HttpResponse> OpenEvents(const HttpRequest& request);
  // The head of an event stream: its fields, no length; the session writes
  // the events after it.
  static HttpResponse EventStreamHead();

 private:
  boost::asio::awaitable<HttpResponse> Dispatch(const HttpRequest& request,
                                                std::shared_ptr<const Caller> caller);
  boost::asio::awaitable<HttpResponse> DeviceApi(const HttpRequest& request,
                                                 std::shared_ptr<const Caller> caller);
  struct Served {
    TelescopeDevice* device;
    SetupDialogPages* setup_pages;
    // Its own, or the server's.
    std::string name;
    std::string unique_id;
  };
  // The pages each telescope has below /setup/v1/telescope/N/.
  enum class DevicePageKind { Setup, SetupAction, Log, LogLines, LogCalls, LogTrace };
  struct DevicePagePath {
    std::size_t device_number = 0;
    DevicePageKind kind = DevicePageKind::Setup;
  };
  std::optional<DevicePagePath> ReadDevicePagePath(std::string_view path) const;
  // "/setup, /setup/v1/telescope/0/setup, ...", for the 404.
  std::string PageList() const;

  // The routes when no driver object has given them yet, or the answer.
  boost::asio::awaitable<std::variant<const RouteTable*, HttpResponse>> FirstRoutes(
      const HttpRequest& request, const DevicePath& path);
  HttpResponse Management(const HttpRequest& request);
  boost::asio::awaitable<HttpResponse> Setup(const HttpRequest& request, std::string_view path,
                                             const Caller* caller);
  HttpResponse AssetFile(const HttpRequest& request, std::string_view path);
  // The home page and each telescope's control panel (panel.hpp).
  HttpResponse HomePage(const HttpRequest& request);
  boost::asio::awaitable<HttpResponse> PanelPages(const HttpRequest& request, std::string_view path,
                                                  const Caller* caller);
  std::vector<MountListing> Listings() const;
  boost::asio::awaitable<HttpResponse> DialogPages(const HttpRequest& request,
                                                   const DevicePagePath& page,
                                                   const Caller* caller);

  // The refusal of a request without one Host field that names this
  // server; nothing when it has one.
  std::optional<HttpResponse> CheckHost(const HttpRequest& request);
  HttpResponse Refused(const HttpRequest& request, const Refusal& refusal);
  HttpResponse Answered(const ClientIds& ids, std::uint32_t server_transaction_id,
                        const DeviceAnswer& answer);
  // On the apartment: tells on_call about a call that has just been run.
  void Record(std::size_t device_number, const ClientIds& ids, std::uint32_t server_transaction_id,
              Verb verb, std::string_view path, const DeviceAnswer& answer, std::int64_t start_us);
  void Note(std::string_view text) const;

  HandlerOptions options_;
  CallGate& gate_;
  std::vector<Served> devices_;
  // One per telescope, in the order of devices_.
  std::vector<std::unique_ptr<MountPanel>> panels_;
  WebAssets assets_;
  std::uint16_t http_port_ = 0;
  std::uint16_t discovery_port_ = 0;
  // `localhost`, the machine's names and the allowed ones.
  std::vector<std::string> own_names_;
};

}  // namespace torvik::alpaca
