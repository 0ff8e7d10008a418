/*
 * Turns an HTTP request into a response for a server of one or more telescopes. Handle catches
 * exceptions around Dispatch, which checks the Host name and then picks the device API, the
 * management API, the setup and log pages, the panels or a file by the path's prefix. Calls into a
 * driver are packed into named tasks and awaited through gate_, which hands each task its server
 * transaction id; answers that need no driver are made on the HTTP thread. The constructor fills
 * devices_ and panels_ side by side, so one device number indexes both and must be checked against
 * devices_.size() first. HowLong and OpenEvents stand beside Handle, for requests that stay open.
 */
#include "alpaca/handlers.hpp"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "alpaca/errors.hpp"
#include "alpaca/values.hpp"
#include "automation/text.hpp"
#include "torvik/version.hpp"

namespace torvik::alpaca {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Compared with the casing as sent, unlike the first test in Dispatch:
// "/Setup/v1/telescope/0/setup" reaches Setup but gets its "No such page".
constexpr std::string_view kDevicePagesPrefix = "/setup/v1/telescope/";
// A long poll of the log page waits this long for a line before it answers.
constexpr std::chrono::seconds kLogPollLimit{20};
constexpr std::string_view kAssetPrefix = "/assets/";

// Built on the first call and kept for the life of the program, so the reference stays valid and
// later responses do not join the text again.
const std::string& ServerHeader() {
  static const std::string text = "Torvik/" + std::string(kVersionText);
  return text;
}

// Version 11 is HTTP/1.1. "no-store" is the default because most answers show live state; a caller
// that wants caching sets the field again, which replaces it, as AssetFile does.
HttpResponse MakeResponse(http::status status, std::string_view content_type, std::string body) {
  HttpResponse response{status, 11};
  response.set(http::field::server, ServerHeader());
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return response;
}

// HTML goes out through here rather than through MakeResponse, so that a new page cannot miss the
// content policy or the ban on guessing another content type.
HttpResponse PageResponse(http::status status, std::string body) {
  HttpResponse response = MakeResponse(status, kHtml, std::move(body));
  response.set("Content-Security-Policy", std::string(kPagePolicy));
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

// Writes the JSON by hand in a fixed order. Client transaction 7, server transaction 12 and the
// value true give
// {"ClientTransactionID":7,"ServerTransactionID":12,"ErrorNumber":0,"ErrorMessage":"","Value":true}.
std::string Envelope(const ClientIds& ids, std::uint32_t server_transaction_id,
                     const DeviceAnswer& answer) {
  std::string out;
  out.reserve(160);
  out += "{\"ClientTransactionID\":";
  out += std::to_string(ids.transaction_id);
  out += ",\"ServerTransactionID\":";
  out += std::to_string(server_transaction_id);
  out += ",\"ErrorNumber\":";
  out += std::to_string(answer.error_number);
  out += ",\"ErrorMessage\":";
  AppendJsonString(out, answer.error_message);
  // An error drops the value even if one is set, and a call that succeeds without a result, such
  // as a method, has no Value member at all.
  if (answer.value && answer.error_number == 0) {
    out += ",\"Value\":";
    AppendJson(out, *answer.value);
  }
  out += '}';
  return out;
}

// A name as it is compared: lower case, without the final dot of a fully
// qualified name.
std::string FoldedName(std::string_view name) {
  // Takes off one dot at most: "Mount.Local." and "mount.local" both become "mount.local". Both
  // sides of a comparison must pass through here.
  if (name.ends_with('.')) name.remove_suffix(1);
  return automation::ToLowerAscii(name);
}

// Looks at the shape alone: up to five digits, and none is accepted too, so "localhost:" passes as
// a name with an empty port.
bool IsPort(std::string_view text) {
  return text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How a refused request is named in the log: the method is a token, but
// the target may carry any byte but a control character.
std::string RequestLine(const HttpRequest& request) {
  return std::string(request.method_string()) + " " + Printable(request.target());
}

// Whatever is not GET becomes Put, so the method must have been checked before. FirstRoutes
// therefore calls it after ReadDeviceClientIds has had its chance to refuse the request.
Verb VerbOf(std::string_view method) {
  return method == "GET" ? Verb::Get : Verb::Put;
}

HttpResponse PostOnly() {
  HttpResponse response = TextResponse(http::status::method_not_allowed, "POST only\n");
  response.set(http::field::allow, "POST");
  return response;
}

// The body of a POST one of our pages made: JSON from this origin carrying
// a token the page's owner knows. Null for anything else, which a page on
// another site could have sent.
boost::json::value PostedByPage(const HttpRequest& request,
                                const std::function<bool(const boost::json::string&)>& known) {
  // With an error code, malformed JSON sets parse_error instead of throwing, so it ends as a
  // refusal and not as an internal error from Handle.
  boost::system::error_code parse_error;
  boost::json::value body = boost::json::parse(request.body(), parse_error);
  // The order matters: each test guards the next, so "token" is read only from an object that has
  // it, as a string, and known is asked last. An accepted body is always an object, which lets
  // callers take null to mean refused.
  const bool from_page = SameOrigin(request) && !parse_error && body.is_object() &&
                         body.as_object().contains("token") && body.at("token").is_string() &&
                         known(body.at("token").as_string());
  return from_page ? body : boost::json::value();
}

}  // namespace

// Gives no name, one or two: the name the system reports, then the resolver's canonical name if it
// differs. Failure is not an error; the list is just shorter, and the constructor adds further
// names.
std::vector<std::string> MachineHostNames() {
  std::vector<std::string> names;
  std::array<char, 256> name{};
  // The buffer starts zeroed and its last byte is held back from the call, so the text is
  // terminated even when the name fills the space.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return names;
  names.emplace_back(name.data());
  // The canonical name is the resolver's: /etc/hosts, else DNS, once at
  // start-up.
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  // The canonical name stands in the first entry of the result. When the lookup fails there is
  // nothing to free, and the plain host name alone is returned.
  if (::getaddrinfo(name.data(), nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr && names[0] != found->ai_canonname) {
      names.emplace_back(found->ai_canonname);
    }
    ::freeaddrinfo(found);
  }
  return names;
}

// Accepts an address literal of either family, whether or not it is this machine's, because only
// names can be made to resolve elsewhere. A name must match one in the list, and a port, if given,
// must look like one. The port is not compared with the one served.
bool IsOwnHost(std::string_view host, const std::vector<std::string>& names) {
  boost::system::error_code error;
  // Brackets mark IPv6, whose own colons would otherwise be taken for the port's. "[::1]:8080" has
  // its bracket at 4, leaves ":8080" as the rest and gives "::1" to the parser.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && IsPort(rest.substr(1)))) return false;
    boost::asio::ip::make_address_v6(host.substr(1, close - 1), error);
    return !error;
  }
  // Without a colon, find gives npos and substr takes the whole text as the name. An IPv6 address
  // without brackets fails here: "::1" splits into an empty name and the port ":1".
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !IsPort(host.substr(colon + 1))) return false;
  if (name.empty()) return false;
  // Dotted decimal only: the resolver's other forms ("010.1", "2130706433")
  // are names here.
  boost::asio::ip::make_address_v4(name, error);
  // The error code is the test: cleared, the text was an address and needs no look at the names;
  // set, it is compared as a name.
  if (!error) return true;
  const std::string folded = FoldedName(name);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& own) { return FoldedName(own) == folded; });
}

HttpResponse TextResponse(http::status status, std::string text) {
  return MakeResponse(status, kText, std::move(text));
}

// Makes one log line. A PUT of "tracking" by client 5, transaction 7, server transaction 12, that
// took 1500 microseconds without error reads "PUT tracking client 5 transaction 7 server 12: 0
// (1.5 ms)".
std::string FormatCallRecord(const CallRecord& record) {
  std::array<char, 32> duration{};
  std::snprintf(duration.data(), duration.size(), "%.1f ms",
                static_cast<double>(record.duration_us) / 1000.0);
  // The number is present only when Record saw more than one device, so a server of a single
  // telescope logs lines without this prefix.
  std::string line = record.device_number
                         ? "telescope " + std::to_string(*record.device_number) + " "
                         : std::string();
  line += std::string(record.verb == Verb::Get ? "GET " : "PUT ") + record.path + " client " +
          std::to_string(record.ids.client_id) + " transaction " +
          std::to_string(record.ids.transaction_id) + " server " +
          std::to_string(record.server_transaction_id) + ": " + std::to_string(record.error_number);
  // The message may quote what the client sent.
  if (record.error_number != 0) line += " " + Printable(record.error_message);
  return line + " (" + duration.data() + ")";
}

namespace {

// Takes the options by value, so clearing the pointer leaves the caller's options as they were;
// the single-device constructor depends on that.
HandlerOptions WithoutPages(HandlerOptions options) {
  options.setup_pages = nullptr;
  return options;
}

}  // namespace

// Moves the setup pages from the options to the device's entry, as the list constructor refuses
// options that carry pages. The options are copied, not moved, into WithoutPages: arguments may be
// evaluated in either order, and the last one still reads options.setup_pages.
RequestHandler::RequestHandler(HandlerOptions options, CallGate& gate, TelescopeDevice& device)
    : RequestHandler(WithoutPages(options), gate, {{&device, options.setup_pages}}) {}

// Checks the list and gives each device its number, which is its position. Devices and pages are
// held by pointer and not owned, so they must outlive this handler.
RequestHandler::RequestHandler(HandlerOptions options, CallGate& gate,
                               std::vector<ServedDevice> devices)
    : options_(std::move(options)), gate_(gate) {
  // Later code counts on at least one device: the panels' not-found text names the last one as
  // devices_.size() - 1, which would wrap round for an empty list.
  if (devices.empty()) throw std::invalid_argument("an Alpaca server needs a device to serve");
  if (options_.setup_pages != nullptr) {
    throw std::invalid_argument("with a list of devices, each device has its own setup pages");
  }
  for (const ServedDevice& served : devices) {
    if (served.device == nullptr) throw std::invalid_argument("a served device is missing");
    const TelescopeDevice& device = *served.device;
    // A device's own name and id win, and the server's identity fills in when they are empty. Two
    // devices without an id would thus share the server's and be refused below, so with several
    // devices at most one may leave it empty.
    Served entry{served.device, served.setup_pages,
                 device.name().empty() ? options_.identity.device_name : device.name(),
                 device.unique_id().empty() ? options_.identity.unique_id : device.unique_id()};
    // Clients tell devices apart by it, and keep their settings under it.
    for (std::size_t other = 0; other < devices_.size(); ++other) {
      if (devices_[other].unique_id == entry.unique_id) {
        // The new entry is not in devices_ yet, so the size is the number it would get: a third
        // device that repeats the first one's id is reported as "telescopes 0 and 2".
        throw std::invalid_argument("telescopes " + std::to_string(other) + " and " +
                                    std::to_string(devices_.size()) + " have the same UniqueID '" +
                                    entry.unique_id + "'");
      }
    }
    devices_.push_back(std::move(entry));
    // Comes after the push_back, so size() - 1 is this device's number and its panel lands at the
    // same index. Each panel is allocated on its own, so its address holds while panels_ grows.
    panels_.push_back(std::make_unique<MountPanel>(devices_.size() - 1, *served.device, gate_));
  }
  // The names CheckHost accepts. Loopback and other addresses need no entry, as IsOwnHost takes
  // literals without looking at the list.
  own_names_ = MachineHostNames();
  own_names_.emplace_back("localhost");
  own_names_.insert(own_names_.end(), options_.allowed_hosts.begin(), options_.allowed_hosts.end());
  // Pairs each file name with the content type AssetFile sends for it.
  assets_ = WebAssets(options_.web_root, {
                                             {"torvik.css", "text/css; charset=utf-8"},
                                             {"favicon.svg", "image/svg+xml"},
                                             {"setup.css", "text/css; charset=utf-8"},
                                             {"setup.js", "text/javascript; charset=utf-8"},
                                             {"log.css", "text/css; charset=utf-8"},
                                             {"log.js", "text/javascript; charset=utf-8"},
                                             {"ascom.svg", "image/svg+xml"},
                                             {"panel.css", "text/css; charset=utf-8"},
                                             {"panel.js", "text/javascript; charset=utf-8"},
                                         });
}

// Only kept for display: Setup puts both ports on the server page, so they must be set before that
// page is asked for.
void RequestHandler::SetPorts(std::uint16_t http_port, std::uint16_t discovery_port) {
  http_port_ = http_port;
  discovery_port_ = discovery_port;
}

// Without a log function the text is dropped, so callers need not test for one.
void RequestHandler::Note(std::string_view text) const {
  if (options_.log) options_.log(text);
}

// The outermost layer: a std::exception thrown anywhere below becomes a logged 500 with its text
// as the body. The request is held by reference across awaits, so it must live until this
// coroutine ends.
asio::awaitable<HttpResponse> RequestHandler::Handle(const HttpRequest& request,
                                                     std::shared_ptr<const Caller> caller) {
  std::string failure;
  try {
    // HEAD is answered as GET; the session leaves the body out.
    if (request.method() == http::verb::head) {
      // The copy is a local of this coroutine, so the reference that Dispatch keeps stays good
      // while it is awaited.
      HttpRequest as_get = request;
      as_get.method(http::verb::get);
      co_return co_await Dispatch(as_get, std::move(caller));
    }
    // The co_await has to stand inside the try block: the exceptions of a coroutine surface where
    // it is awaited.
    co_return co_await Dispatch(request, std::move(caller));
  } catch (const std::exception& error) {
    // Copied because the exception object is gone once the handler is left, while the text is
    // still needed for the log and the answer.
    failure = error.what();
  }
  Note("internal error: " + failure);
  co_return TextResponse(http::status::internal_server_error, failure + "\n");
}

// A web page in the user's browser may reach this server under a name of
// its own site that resolves to this machine (DNS rebinding), and its
// scripts may then read and call everything here: the name in Host tells
// it, as the browser always sends the name it resolved.
std::optional<HttpResponse> RequestHandler::CheckHost(const HttpRequest& request) {
  // An empty result means the request may go on; a response means it is refused and must be sent
  // as it is. The fields are counted first because looking one up by name gives only the first of
  // several.
  const auto count = request.count(http::field::host);
  if (count > 1) {
    Note(RequestLine(request) + ": refused, two Host fields");
    return TextResponse(http::status::bad_request, "A request has one Host field, not two\n");
  }
  // Versions are written as two digits, so HTTP/1.0 is 10 and passes without the field, while 11
  // must have it.
  if (count == 0) {
    // HTTP/1.0 may leave it out.
    if (request.version() < 11) return std::nullopt;
    Note(RequestLine(request) + ": refused, no Host field");
    return TextResponse(http::status::bad_request, "An HTTP/1.1 request must have a Host field\n");
  }
  const std::string_view host = request[http::field::host];
  if (IsOwnHost(host, own_names_)) return std::nullopt;
  // Leaves the port out of the advice, since names are compared without it: "scope.example:8080"
  // becomes "scope.example". A text that starts with a bracket is kept whole, as its first colon
  // may lie inside the address.
  const std::string name =
      Printable(host.substr(0, host.starts_with('[') ? host.size() : host.find(':')));
  Note(RequestLine(request) + ": refused, Host '" + Printable(host) +
       "' is not a name of this server");
  return TextResponse(http::status::misdirected_request,
                      "'" + name +
                          "' is not a name of this server; to serve under that name, start it "
                          "with --allow-host " +
                          name + "\n");
}

asio::awaitable<HttpResponse> RequestHandler::Dispatch(const HttpRequest& request,
                                                       std::shared_ptr<const Caller> caller) {
  // First of all, before the path is looked at, so that no part of the server answers a request
  // under a foreign name.
  if (auto refused = CheckHost(request)) co_return std::move(*refused);
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  // The parts are told apart whatever the casing, so that a mis-cased
  // path gets its part's refusal rather than "nothing here".
  const std::string folded = automation::ToLowerAscii(path);
  // Only the choice uses the folded text. The parts get the path as sent and apply their own rule
  // on casing.
  if (folded.starts_with(kDeviceApiPrefix)) {
    co_return co_await DeviceApi(request, std::move(caller));
  }
  if (folded.starts_with("/management/")) co_return Management(request);
  if (folded == "/setup" || folded.starts_with("/setup/")) {
    // A plain pointer is enough here: this coroutine holds the shared_ptr until the awaited page
    // is done.
    co_return co_await Setup(request, path, caller.get());
  }
  // Files and the home page are matched with exact casing, so "/Assets/setup.js" falls through to
  // the 404 below.
  if (path.starts_with(kAssetPrefix)) co_return AssetFile(request, path);
  if (path == "/") co_return HomePage(request);
  if (folded.starts_with("/mount/")) co_return co_await PanelPages(request, path, caller.get());
  co_return TextResponse(http::status::not_found, "Nothing here; try /setup\n");
}

// Turns a parser's refusal into plain text with its own HTTP status. The Allow field is set only
// when the refusal names methods, which a 405 has to do.
HttpResponse RequestHandler::Refused(const HttpRequest& request, const Refusal& refusal) {
  Note(RequestLine(request) + ": refused, " + refusal.message);
  HttpResponse response =
      TextResponse(static_cast<http::status>(refusal.status), refusal.message + "\n");
  if (!refusal.allow.empty()) response.set(http::field::allow, refusal.allow);
  return response;
}

// Keeps two kinds of failure apart. An error number is a normal result and travels in the JSON
// with status 200; an internal error has no envelope and becomes a 500 in plain text.
HttpResponse RequestHandler::Answered(const ClientIds& ids, std::uint32_t server_transaction_id,
                                      const DeviceAnswer& answer) {
  if (answer.internal_error) {
    Note("internal error: " + *answer.internal_error);
    return TextResponse(http::status::internal_server_error, *answer.internal_error + "\n");
  }
  return MakeResponse(http::status::ok, kJson, Envelope(ids, server_transaction_id, answer));
}

// Called on the HTTP thread for standing answers and inside gate tasks for the others, so what
// on_call and the calls feed do must suit both. The start time must come from the apartment's
// clock, which the duration is measured against.
void RequestHandler::Record(std::size_t device_number, const ClientIds& ids,
                            std::uint32_t server_transaction_id, Verb verb, std::string_view path,
                            const DeviceAnswer& answer, std::int64_t start_us) {
  SetupDialogPages* pages = devices_[device_number].setup_pages;
  // With nobody to tell, the record and its string copies are not made.
  if (!options_.on_call && pages == nullptr) return;
  const CallRecord record{
      devices_.size() > 1 ? std::optional<std::size_t>(device_number) : std::nullopt,
      ids,
      server_transaction_id,
      verb,
      std::string(path),
      answer.error_number,
      answer.hresult,
      answer.error_message,
      gate_.apartment().clock().NowUs() - start_us};
  if (options_.on_call) options_.on_call(record);
  // The log page shows who called what beside the trace, trace on or off.
  if (pages != nullptr) pages->calls().AppendLine(FormatCallRecord(record));
}

// ---- The device API -----------------------------------------------------------

asio::awaitable<HttpResponse> RequestHandler::DeviceApi(const HttpRequest& request,
                                                        std::shared_ptr<const Caller> caller) {
  // Parses in two steps, since the full parse needs the device's route table and the device is
  // known only from the path. A refusal at either step is answered before a task is queued or a
  // transaction id taken.
  const std::string_view target = request.target();
  auto path_or = ParseDevicePath(target.substr(0, target.find('?')), devices_.size());
  if (auto* refusal = std::get_if<Refusal>(&path_or)) co_return Refused(request, *refusal);
  const DevicePath device_path = std::get<DevicePath>(path_or);
  // Everything of this call is this device's: its routes, its answers, its
  // connection's holders.
  TelescopeDevice& device = *devices_[device_path.device_number].device;
  const RouteTable* routes = device.routes();
  // There is no table until the driver's first object exists. FirstRoutes gives either a table to
  // go on with or the finished answer.
  if (routes == nullptr) {
    auto first = co_await FirstRoutes(request, device_path);
    if (auto* response = std::get_if<HttpResponse>(&first)) co_return std::move(*response);
    routes = std::get<const RouteTable*>(first);
  }
  auto parsed =
      ParseDeviceRequest(*routes, request.method_string(), target, request.body(), devices_.size());
  if (auto* refusal = std::get_if<Refusal>(&parsed)) co_return Refused(request, *refusal);

  // The gate gives the id to the task, so the task has to hand it back together with the answer.
  struct Done {
    DeviceAnswer answer;
    std::uint32_t server_transaction_id = 0;
  };
  DeviceCall& call = std::get<DeviceCall>(parsed);
  // What never changes, and what the driver would answer from what it
  // holds, are answered here on the HTTP thread: they wait for nothing the
  // apartment does.
  if (!call.invalid_value && call.route->verb == Verb::Get) {
    const std::int64_t start = gate_.apartment().clock().NowUs();
    DeviceAnswer answer;
    // Fixed answers are tried before standing ones. The standing answer takes milliseconds, so the
    // clock's microseconds are divided: 2500000 becomes 2500.
    if (const boost::json::value* fixed = device.FixedAnswer(*call.route)) {
      answer.value = *fixed;
    } else {
      answer.value = device.StandingAnswer(*call.route, start / 1000);
    }
    // No value from either means the driver has to be asked, and the code falls through to the
    // task below.
    if (answer.value) {
      // No gate task runs here, so the id is fetched directly, and only once the answer is
      // certain; a GET that falls through uses none up.
      const std::uint32_t id = gate_.NextTransactionId();
      Record(call.device_number, call.ids, id, call.route->verb, call.route->path, answer, start);
      co_return Answered(call.ids, id, answer);
    }
  }
  // A named task, not a lambda inside the co_await (see call_gate.hpp).
  std::function<Done(std::uint32_t)> task =
      [this, &device, number = call.device_number, route = call.route, ids = call.ids,
       args = std::move(call.args), invalid = std::move(call.invalid_value)](std::uint32_t id) {
        // Read inside the task, so the recorded duration covers the driver's work and not the wait
        // for its turn.
        const std::int64_t start = gate_.apartment().clock().NowUs();
        // An invalid value skips the driver but still passes through the gate, so it gets its id
        // and its log record like a call that was made.
        Done made{invalid ? DeviceAnswer{.error_number = kInvalidValue, .error_message = *invalid}
                          : device.Call(*route, args, ids.client_id),
                  id};
        Record(number, ids, id, route->verb, route->path, made.answer, start);
        return made;
      };
  const Done done = co_await gate_.Call<Done>(std::move(task), std::move(caller));
  // Only the arguments and the invalid text were moved out of call; the ids were copied into the
  // task and can still be read here.
  co_return Answered(call.ids, done.server_transaction_id, done.answer);
}

// The routes come from the driver's member table, which the first driver
// object brings; so the first call makes it, as it would have anyway. While
// it cannot be made, the members the server answers itself are served, and
// every other one gets the failure, as a client whose CreateObject failed
// gets no member at all.
asio::awaitable<std::variant<const RouteTable*, HttpResponse>> RequestHandler::FirstRoutes(
    const HttpRequest& request, const DevicePath& path) {
  // The ids are read first because a failed creation is reported in an envelope that must carry
  // them, and a malformed request should not make the driver's object.
  const std::string_view target = request.target();
  auto ids_or = ReadDeviceClientIds(request.method_string(), target, request.body());
  if (auto* refusal = std::get_if<Refusal>(&ids_or)) co_return Refused(request, *refusal);

  // An own string, copied again into the task, so the task does not depend on the text of the
  // request.
  const std::string member(path.member);
  const std::size_t number = path.device_number;
  TelescopeDevice& device = *devices_[number].device;
  const ClientIds ids = std::get<ClientIds>(ids_or);
  const Verb verb = VerbOf(request.method_string());
  // The address is returned to DeviceApi and used there after this coroutine has ended, so the
  // table must be a lasting one and not a temporary.
  const RouteTable& own = RouteTable::ServerAnswersOnly();
  struct Made {
    TelescopeDevice::MadeRoutes made;
    std::uint32_t server_transaction_id = 0;
  };
  std::function<Made(std::uint32_t)> task = [this, &device, number, member, ids, verb,
                                             &own](std::uint32_t id) {
    const std::int64_t start = gate_.apartment().clock().NowUs();
    Made result{device.MakeRoutes(), id};
    // Records only the case where the failure is itself the answer. In the other two cases
    // DeviceApi goes on with a table and records the call, which would otherwise appear twice.
    if (result.made.routes == nullptr && !own.HasPath(member)) {
      Record(number, ids, id, verb, member, result.made.failure, start);
    }
    return result;
  };
  const Made made = co_await gate_.Call<Made>(std::move(task));
  // The driver's table comes first, even for a member the server could answer itself. In this
  // result and the next, the id given to this task is not used; DeviceApi gets another for the
  // call.
  if (made.made.routes != nullptr) co_return made.made.routes;
  if (own.HasPath(member)) co_return &own;
  co_return Answered(ids, made.server_transaction_id, made.made.failure);
}

// ---- The management API, the pages and their files ----------------------------

HttpResponse RequestHandler::Management(const HttpRequest& request) {
  // Checks run from casing to method, parameters and ids, and the path's meaning comes last. An
  // unknown path with a wrong method is thus told about the method.
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // The part was chosen by folded text, so a path such as "/Management/apiversions" gets this far
  // and is refused for its casing.
  if (path != automation::ToLowerAscii(path)) {
    return Refused(request, {400, "The path must be all lower case: '" + Printable(path) + "'"});
  }
  if (request.method() != http::verb::get) {
    return Refused(request,
                   {405, std::string(request.method_string()) + " is not allowed here", "GET"});
  }
  const auto fields =
      DecodeForm(question == std::string_view::npos ? "" : target.substr(question + 1));
  if (!fields) return Refused(request, {400, "The parameters are not well-formed URL encoding"});
  const auto ids = ReadClientIds(*fields, NameRule::AnyCase);
  if (const auto* refusal = std::get_if<Refusal>(&ids)) return Refused(request, *refusal);

  const ServerIdentity& identity = options_.identity;
  DeviceAnswer answer;
  if (path == "/management/apiversions") {
    // A list with the single number 1, the version that stands as "v1" in the two paths below.
    answer.value = boost::json::array{1};
  } else if (path == "/management/v1/description") {
    answer.value = boost::json::object{{"ServerName", identity.server_name},
                                       {"Manufacturer", identity.manufacturer},
                                       {"ManufacturerVersion", identity.version},
                                       {"Location", identity.location}};
  } else if (path == "/management/v1/configureddevices") {
    boost::json::array devices;
    // The index is the device number clients must put in device paths, so the order of devices_ is
    // visible to them.
    for (std::size_t number = 0; number < devices_.size(); ++number) {
      devices.push_back(boost::json::object{{"DeviceName", devices_[number].name},
                                            {"DeviceType", "Telescope"},
                                            {"DeviceNumber", static_cast<std::int64_t>(number)},
                                            {"UniqueID", devices_[number].unique_id}});
    }
    answer.value = std::move(devices);
  } else {
    return Refused(request, {400, "Unknown management path '" + Printable(path) + "'"});
  }
  // The id is taken only now, so a refused management request uses none.
  return Answered(std::get<ClientIds>(ids), gate_.NextTransactionId(), answer);
}

// Reads "/setup/v1/telescope/1/log/lines" as the rest "1/log/lines", the number 1 and the page
// "log/lines". Text that does not fit gives an empty result, never an exception.
std::optional<RequestHandler::DevicePagePath> RequestHandler::ReadDevicePagePath(
    std::string_view path) const {
  if (!path.starts_with(kDevicePagesPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kDevicePagesPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::size_t> number = ReadDeviceNumber(rest.substr(0, slash));
  // The range check here is what lets callers index devices_ with the result without testing
  // again.
  if (!number || *number >= devices_.size()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, DevicePageKind>, 6> kPages{{
      {"setup", DevicePageKind::Setup},
      {"setup/action", DevicePageKind::SetupAction},
      {"log", DevicePageKind::Log},
      {"log/lines", DevicePageKind::LogLines},
      {"log/calls", DevicePageKind::LogCalls},
      {"log/trace", DevicePageKind::LogTrace},
  }};
  const std::string_view page = rest.substr(slash + 1);
  // The remainder must equal a name in full, so "setup/" with a final slash or a longer path is no
  // page.
  for (const auto& [name, kind] : kPages) {
    if (page == name) return DevicePagePath{*number, kind};
  }
  return std::nullopt;
}

// Lists for the not-found text the pages that would really answer: a log page is named only for a
// device whose dialog pages are enabled.
std::string RequestHandler::PageList() const {
  std::string list = "/setup";
  for (std::size_t number = 0; number < devices_.size(); ++number) {
    list += ", " + SetupPagePath(number);
    const SetupDialogPages* pages = devices_[number].setup_pages;
    if (pages != nullptr && pages->enabled()) list += ", " + LogPagePath(number);
  }
  return list;
}

// Serves the server's page and, for a device without enabled dialog pages, a read-only page of its
// settings. A device with them is handed to DialogPages whole, its refusals included.
asio::awaitable<HttpResponse> RequestHandler::Setup(const HttpRequest& request,
                                                    std::string_view path, const Caller* caller) {
  const std::optional<DevicePagePath> device_page = ReadDevicePagePath(path);
  if (device_page) {
    const SetupDialogPages* pages = devices_[device_page->device_number].setup_pages;
    if (pages != nullptr && pages->enabled()) {
      co_return co_await DialogPages(request, *device_page, caller);
    }
  }
  const bool server_page = path == "/setup";
  // Without dialog pages only "setup" exists for a device, so its action and log paths get the
  // not-found page.
  const bool setup_page = device_page && device_page->kind == DevicePageKind::Setup;
  if (!server_page && !setup_page) {
    co_return PageResponse(http::status::not_found,
                           ErrorPage(404, "No such page",
                                     "This server has no page " + Printable(path) +
                                         "; its pages are " + PageList() + "."));
  }
  if (request.method() != http::verb::get) {
    // The origin is looked at before the method is refused, so a cross-site attempt gets 403 and a
    // log line, while the page's own gets 405.
    if (!SameOrigin(request)) {
      Note("refused a cross-site " + std::string(request.method_string()) + " to " +
           std::string(path));
      co_return PageResponse(
          http::status::forbidden,
          ErrorPage(403, "Refused", "Changes through this page must come from this page."));
    }
    // The pages change nothing yet; the driver's settings have their own
    // dialog.
    HttpResponse response =
        PageResponse(http::status::method_not_allowed,
                     ErrorPage(405, "Not allowed", "This page only shows the settings."));
    response.set(http::field::allow, "GET");
    co_return response;
  }
  if (server_page) {
    const std::vector<MountListing> mounts = Listings();
    co_return PageResponse(http::status::ok,
                           ServerPage(options_.identity, http_port_, discovery_port_, mounts));
  }
  const Served& served = devices_[device_page->device_number];
  TelescopeDevice& device = *served.device;
  // Describing the device may need the driver, so it runs as a gate task; the server page above
  // needs none.
  std::function<DeviceSummary(std::uint32_t)> task = [&device](std::uint32_t) {
    return device.Describe(true);
  };
  const DeviceSummary summary = co_await gate_.Call<DeviceSummary>(std::move(task));
  // A copy, so that this device's name and id can replace the server's for one page and leave the
  // shared options alone.
  ServerIdentity identity = options_.identity;
  identity.device_name = served.name;
  identity.unique_id = served.unique_id;
  co_return PageResponse(http::status::ok, DevicePage(identity, summary));
}

// The dialog's pages. Every change is a POST of JSON from the page itself:
// the same origin, and a token the server gave that page.
asio::awaitable<HttpResponse> RequestHandler::DialogPages(const HttpRequest& request,
                                                          const DevicePagePath& page,
                                                          const Caller* caller) {
  // Setup has already made sure that setup_pages is set and enabled; a new caller must do the
  // same. The kinds fall into three groups: pages that are read with GET, feeds that only read,
  // and posted actions, which are what remains at the end.
  const Served& served = devices_[page.device_number];
  SetupDialogPages& pages = *served.setup_pages;
  const std::string_view path = request.target().substr(0, request.target().find('?'));
  const auto json_response = [](const boost::json::value& value) {
    return MakeResponse(http::status::ok, kJson, boost::json::serialize(value));
  };
  if (page.kind == DevicePageKind::Setup || page.kind == DevicePageKind::Log) {
    if (request.method() != http::verb::get) {
      HttpResponse response = TextResponse(http::status::method_not_allowed, "GET only\n");
      response.set(http::field::allow, "GET");
      co_return response;
    }
    // Each load of a page gets a token, which its later posts must carry. It is issued for the
    // caller's peer, or for an empty name when there is no caller.
    const std::string token = pages.IssueToken(caller ? caller->peer() : std::string());
    const PageDevice device{page.device_number, served.name};
    co_return PageResponse(http::status::ok, page.kind == DevicePageKind::Setup
                                                 ? SetupPageHtml(token, "Torvik Driver Setup",
                                                                 SetupPageKind::Server, device)
                                                 : LogPageHtml(token, device));
  }
  if (page.kind == DevicePageKind::LogLines || page.kind == DevicePageKind::LogCalls) {
    // The calls feed is always there, but the trace log may be absent. Then the answer is
    // {"last":0} with no lines, at once and even if waiting was asked for.
    LogFeed* feed = page.kind == DevicePageKind::LogCalls ? &pages.calls() : pages.log();
    if (feed == nullptr) co_return json_response(boost::json::object{{"last", 0}});
    const std::string_view target = request.target();
    const std::size_t question = target.find('?');
    const auto fields =
        DecodeForm(question == std::string_view::npos ? "" : target.substr(question + 1));
    std::uint64_t after = 0;
    bool wait = false;
    if (fields) {
      for (const auto& [name, value] : *fields) {
        // Parsing stops at the first character that is no digit, and text without a number gives
        // 0. If a field is repeated, the last one counts.
        if (name == "after") after = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "wait") wait = value == "1";
      }
    }
    // Not a conditional expression: GCC 12 mishandles a co_await inside one.
    LogFeed::Batch batch;
    if (wait) {
      batch = co_await feed->WaitAfter(after, kLogPollLimit, caller);
    } else {
      batch = feed->After(after);
    }
    // Sends "last" with the lines, so that a reader can give it back as "after" and get only what
    // is newer.
    boost::json::array lines;
    for (const auto& line : batch.lines) lines.push_back(boost::json::value(line));
    boost::json::array boxes;
    for (const auto& box : batch.boxes) boxes.push_back(boost::json::value(box));
    co_return json_response(boost::json::object{
        {"last", batch.last}, {"lines", std::move(lines)}, {"boxes", std::move(boxes)}});
  }
  if (request.method() != http::verb::post) co_return PostOnly();
  // The token is checked on the HTTP thread before a task is queued, so a refused post never
  // reaches the apartment.
  const boost::json::value body = PostedByPage(
      request, [&pages](const boost::json::string& token) { return pages.KnowsToken(token); });
  if (body.is_null()) {
    Note("refused a " + std::string(request.method_string()) + " to " + std::string(path) +
         " that did not come from the page");
    co_return TextResponse(http::status::forbidden,
                           "Changes through this page must come from this page.\n");
  }
  // The task holds its own copy of the body and refers to pages, which outlives it. Only LogTrace
  // and SetupAction get this far, so one flag tells the two apart.
  std::function<boost::json::value(std::uint32_t)> task =
      [&pages, body, log_trace = page.kind == DevicePageKind::LogTrace](std::uint32_t) {
        return log_trace ? pages.Trace(body) : pages.Act(body);
      };
  co_return json_response(co_await gate_.Call<boost::json::value>(std::move(task)));
}

// Made afresh for each request, so a page shows whether the dialog pages are enabled now.
std::vector<MountListing> RequestHandler::Listings() const {
  std::vector<MountListing> mounts;
  for (std::size_t number = 0; number < devices_.size(); ++number) {
    const Served& served = devices_[number];
    mounts.push_back({number, served.name, served.unique_id,
                      served.setup_pages != nullptr && served.setup_pages->enabled()});
  }
  return mounts;
}

HttpResponse RequestHandler::HomePage(const HttpRequest& request) {
  if (request.method() != http::verb::get) {
    HttpResponse response = TextResponse(http::status::method_not_allowed, "GET only\n");
    response.set(http::field::allow, "GET");
    return response;
  }
  const std::vector<MountListing> mounts = Listings();
  return PageResponse(http::status::ok, HomePageHtml(options_.identity, mounts));
}

namespace {

// The N of /mount/N, written as the server writes it.
std::optional<std::size_t> PanelNumber(std::string_view text, std::size_t count) {
  // The whole text must be one plain number below count. With three devices "0" and "2" pass,
  // while "", "02", "2x", "-1", "3" and a number too large for the type do not.
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number >= count ||
      (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  return number;
}

// Returns the first field of that name. A missing field, an empty one and a query that cannot be
// decoded all give an empty string, so callers cannot tell them apart.
std::string QueryField(std::string_view target, std::string_view wanted) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  const auto fields = DecodeForm(target.substr(question + 1));
  if (!fields) return {};
  for (const auto& [name, value] : *fields) {
    if (name == wanted) return value;
  }
  return {};
}

constexpr std::string_view kPanelPrefix = "/mount/";
constexpr std::string_view kEventsSuffix = "/events";

}  // namespace

// Sorts a request by its shape before it is handled, without refusing anything. The long-poll test
// has to agree with the condition under which DialogPages waits, and a change to one needs the
// same change in the other.
RequestHandler::Lasting RequestHandler::HowLong(const HttpRequest& request) const {
  if (request.method() != http::verb::get) return Lasting::Brief;
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with(kPanelPrefix) && path.ends_with(kEventsSuffix)) return Lasting::EventStream;
  const auto page = ReadDevicePagePath(path);
  if (page && (page->kind == DevicePageKind::LogLines || page->kind == DevicePageKind::LogCalls) &&
      QueryField(target, "wait") == "1") {
    return Lasting::LongPoll;
  }
  return Lasting::Brief;
}

// Expects a path that HowLong has called an event stream, since it cuts by the lengths of the
// prefix and suffix. "/mount/1/events" has 15 characters, and taking off 7 at each end leaves "1".
std::variant<MountPanel*, HttpResponse> RequestHandler::OpenEvents(const HttpRequest& request) {
  // Event streams do not pass through Dispatch, so the Host check has to be made here.
  if (auto refused = CheckHost(request)) return std::move(*refused);
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view number_text =
      path.substr(kPanelPrefix.size(), path.size() - kPanelPrefix.size() - kEventsSuffix.size());
  // In "/mount/events" the prefix and suffix share a slash, and the length computed above wraps
  // round. This test, 13 against 14, keeps that text from being read as a number.
  const auto number = path.size() > kPanelPrefix.size() + kEventsSuffix.size()
                          ? PanelNumber(number_text, devices_.size())
                          : std::nullopt;
  if (!number) return TextResponse(http::status::not_found, "No such panel\n");
  MountPanel& panel = *panels_[*number];
  if (const std::string token = QueryField(target, "token"); !token.empty()) {
    // The result is not used: the stream opens whether or not the token is known, as reading needs
    // none.
    panel.tokens().Knows(token);
  }
  // The panel belongs to panels_; the pointer is good for as long as this handler lives.
  return &panel;
}

// Only the head, with an empty body and no length: the events follow on the same connection.
// Keep-alive is off because the end of the stream is marked by closing it.
HttpResponse RequestHandler::EventStreamHead() {
  HttpResponse response = MakeResponse(http::status::ok, "text/event-stream", "");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(false);
  return response;
}

// /mount/N and what its page asks for below it. Reading is open to
// anyone, as the device API is; a change must come from the panel's own
// page, as the setup pages' changes must.
asio::awaitable<HttpResponse> RequestHandler::PanelPages(const HttpRequest& request,
                                                         std::string_view path,
                                                         const Caller* caller) {
  const auto not_found = [&] {
    return PageResponse(http::status::not_found,
                        ErrorPage(404, "No such page",
                                  "This server has no page " + Printable(path) +
                                      "; its panels are /mount/0 to /mount/" +
                                      std::to_string(devices_.size() - 1) + "."));
  };
  // Cut by length and not by text, because Dispatch matched the prefix without regard to casing.
  std::string_view rest = path.substr(std::string_view("/mount/").size());
  const std::size_t slash = rest.find('/');
  const std::string_view number_text = rest.substr(0, slash);
  // "/mount/1" and "/mount/1/" both leave this empty and show the panel itself.
  const std::string_view page = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const auto found = PanelNumber(number_text, devices_.size());
  if (!found) co_return not_found();
  const std::size_t number = *found;
  MountPanel& panel = *panels_[number];
  const auto json_response = [](const boost::json::value& value) {
    HttpResponse response = MakeResponse(http::status::ok, kJson, boost::json::serialize(value));
    response.set(http::field::cache_control, "no-store");
    return response;
  };
  const bool get = request.method() == http::verb::get;
  // Tested before the general GET rule below, as this is the one page of a panel that takes a
  // POST.
  if (page == "action") {
    if (request.method() != http::verb::post) co_return PostOnly();
    const boost::json::value body = PostedByPage(
        request,
        [&panel](const boost::json::string& token) { return panel.tokens().Knows(token); });
    if (body.is_null()) {
      Note("refused a POST to " + Printable(path) + " that did not come from the panel");
      co_return TextResponse(http::status::forbidden,
                             "Changes through this panel must come from this panel.\n");
    }
    // Lets the panel send its changes through the device API's own parsing, gate and call log,
    // with no caller attached. The function lives in this coroutine until Act is done with it.
    const DeviceApiCall api = [this](const HttpRequest& call) { return DeviceApi(call, nullptr); };
    const boost::json::object answer =
        co_await panel.Act(body.as_object(), api, request[http::field::host]);
    co_return json_response(answer);
  }
  if (!get) {
    HttpResponse response = TextResponse(http::status::method_not_allowed, "GET only\n");
    response.set(http::field::allow, "GET");
    co_return response;
  }
  if (page.empty()) {
    const PageDevice device{number, devices_[number].name};
    co_return PageResponse(
        http::status::ok,
        PanelPageHtml(panel.tokens().Issue(caller ? caller->peer() : std::string()), device));
  }
  // The state is awaited, while the sky and the search are answered at once from the panel.
  if (page == "state") {
    const boost::json::object state = co_await panel.State();
    co_return json_response(state);
  }
  if (page == "sky") co_return json_response(panel.Sky());
  if (page == "find") {
    const std::string_view target = request.target();
    const std::size_t question = target.find('?');
    const auto fields =
        DecodeForm(question == std::string_view::npos ? "" : target.substr(question + 1));
    std::string name;
    if (fields) {
      // A repeated name counts with its last value, and without one the search is made with an
      // empty name.
      for (const auto& [field, value] : *fields) {
        if (field == "name") name = value;
      }
    }
    co_return json_response(panel.Find(name));
  }
  co_return not_found();
}

HttpResponse RequestHandler::AssetFile(const HttpRequest& request, std::string_view path) {
  // The name is looked up among the files the constructor listed and is not joined to a directory
  // here. An unlisted name and a method other than GET get the same 404.
  const WebAssets::File* file = assets_.Find(path.substr(kAssetPrefix.size()));
  if (request.method() != http::verb::get || file == nullptr) {
    return TextResponse(http::status::not_found, "No such file\n");
  }
  HttpResponse response = MakeResponse(http::status::ok, file->content_type, file->body);
  // Replaces the "no-store" of MakeResponse: a browser may keep a file for 3600 seconds, so a
  // changed style sheet or script can take an hour to show.
  response.set(http::field::cache_control, "max-age=3600");
  return response;
}

}  // namespace torvik::alpaca
