// The server's answers, request in and response out, with no socket in
// sight: the device API (parsed against the telescope's routes and handed
// through the call gate to the driver), the management API, the pages and
// their files, and the refusals of everything else. The session only reads
// a request, awaits Handle and writes what it gives; tests feed requests
// to Handle directly.
//
//   CallGate gate(apartment);
//   RequestHandler handler(options, gate, device);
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
  ClientIds ids;
  std::uint32_t server_transaction_id = 0;
  Verb verb = Verb::Get;
  std::string path;  // the member's path element
  std::int32_t error_number = 0;
  std::int32_t hresult = 0;  // the driver's own number when it failed
  std::string error_message;
  std::int64_t duration_us = 0;  // on the apartment, by the apartment's clock
};

// "PUT slewtocoordinates client 7 transaction 12 server 345: 0 (1.2 ms)".
std::string FormatCallRecord(const CallRecord& record);

struct HandlerOptions {
  ServerIdentity identity;
  // Style sheet and icon for the pages; none when empty or missing.
  std::filesystem::path web_root;
  // Called on the apartment thread after each driver call.
  std::function<void(const CallRecord&)> on_call;
  // Refused requests and internal errors, from the threads that handle them.
  std::function<void(std::string_view line)> log;
  // The setup dialog and log pages, on the apartment; none: the device
  // page only shows the device.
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

class RequestHandler {
 public:
  // Reads the pages' files from the web root now.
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

 private:
  boost::asio::awaitable<HttpResponse> Dispatch(const HttpRequest& request,
                                                std::shared_ptr<const Caller> caller);
  boost::asio::awaitable<HttpResponse> DeviceApi(const HttpRequest& request,
                                                 std::shared_ptr<const Caller> caller);
  // The routes when no driver object has given them yet, or the answer.
  boost::asio::awaitable<std::variant<const RouteTable*, HttpResponse>> FirstRoutes(
      const HttpRequest& request);
  HttpResponse Management(const HttpRequest& request);
  boost::asio::awaitable<HttpResponse> Setup(const HttpRequest& request, std::string_view path);
  HttpResponse AssetFile(const HttpRequest& request, std::string_view path);
  boost::asio::awaitable<HttpResponse> DialogPages(const HttpRequest& request,
                                                   std::string_view path);

  // The refusal of a request without one Host field that names this
  // server; nothing when it has one.
  std::optional<HttpResponse> CheckHost(const HttpRequest& request);
  HttpResponse Refused(const HttpRequest& request, const Refusal& refusal);
  HttpResponse Answered(const ClientIds& ids, std::uint32_t server_transaction_id,
                        const DeviceAnswer& answer);
  // On the apartment: tells on_call about a call that has just been run.
  void Record(const ClientIds& ids, std::uint32_t server_transaction_id, Verb verb,
              std::string_view path, const DeviceAnswer& answer, std::int64_t start_us);
  void Note(std::string_view text) const;

  HandlerOptions options_;
  CallGate& gate_;
  TelescopeDevice& device_;
  WebAssets assets_;
  std::uint16_t http_port_ = 0;
  std::uint16_t discovery_port_ = 0;
  // `localhost`, the machine's names and the allowed ones.
  std::vector<std::string> own_names_;
};

}  // namespace torvik::alpaca
