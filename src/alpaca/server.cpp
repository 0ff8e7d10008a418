#include "alpaca/server.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "alpaca/values.hpp"
#include "automation/text.hpp"
#include "torvik/version.hpp"

namespace torvik::alpaca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct Asset {
  std::string content_type;
  std::string body;
};

// The pages' files: a fixed list, read once, so that no request names a
// path on disk.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAssets{{
    {"torvik.css", "text/css; charset=utf-8"},
    {"favicon.svg", "image/svg+xml"},
}};

const std::string& ServerHeader() {
  static const std::string text = "Torvik/" + std::string(kVersionText);
  return text;
}

Response MakeResponse(http::status status, std::string_view content_type, std::string body) {
  Response response{status, 11};
  response.set(http::field::server, ServerHeader());
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return response;
}

Response PageResponse(http::status status, std::string body) {
  Response response = MakeResponse(status, kHtml, std::move(body));
  // The pages load nothing from elsewhere and may not be framed by others.
  response.set("Content-Security-Policy",
               "default-src 'self'; style-src 'self'; frame-ancestors 'none'; form-action 'self'");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

Response Refuse(const Refusal& refusal) {
  Response response =
      MakeResponse(static_cast<http::status>(refusal.status), kText, refusal.message + "\n");
  if (!refusal.allow.empty()) response.set(http::field::allow, refusal.allow);
  return response;
}

// The status line and the fields, written out at once: the answers are
// small, and Beast's general serializer costs more than the rest of an
// answer's way through the server.
std::string Head(const Response& response) {
  std::string head;
  head.reserve(192);
  head += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(response.result_int());
  head += ' ';
  head += http::obsolete_reason(response.result());
  head += "\r\n";
  for (const auto& field : response) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::string Envelope(const ClientIds& ids, std::uint32_t server_transaction_id,
                     const Answer& answer) {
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
  if (answer.value && answer.error_number == 0) {
    out += ",\"Value\":";
    AppendJson(out, *answer.value);
  }
  out += '}';
  return out;
}

// Endings that are part of a connection's life, not faults worth a line.
bool Expected(const beast::error_code& error) {
  return error == http::error::end_of_stream || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::operation_aborted ||
         error == beast::error::timeout || error == asio::error::broken_pipe ||
         error == asio::error::not_connected || error == asio::error::bad_descriptor;
}

http::status StatusForParseError(const beast::error_code& error) {
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

bool IsLoopback(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = asio::ip::make_address(address, error);
  return !error && parsed.is_loopback();
}

// A request that changes something through the pages must come from the
// pages themselves: a browser names the page's origin in Origin, and a
// page of another site cannot forge it.
bool SameOrigin(const Request& request) {
  const auto fetch_site = request["Sec-Fetch-Site"];
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return false;
  const auto origin = request[http::field::origin];
  if (origin.empty()) return true;  // not a browser, so not a cross-site page
  const auto host = request[http::field::host];
  return !host.empty() && (origin == "http://" + std::string(host));
}

}  // namespace

std::string FormatCallRecord(const CallRecord& record) {
  std::array<char, 32> duration{};
  std::snprintf(duration.data(), duration.size(), "%.1f ms",
                static_cast<double>(record.duration_us) / 1000.0);
  std::string line = std::string(record.route->verb == Verb::Get ? "GET " : "PUT ") +
                     record.route->path + " client " + std::to_string(record.ids.client_id) +
                     " transaction " + std::to_string(record.ids.transaction_id) + " server " +
                     std::to_string(record.server_transaction_id) + ": " +
                     std::to_string(record.error_number);
  if (record.error_number != 0) line += " " + record.error_message;
  return line + " (" + duration.data() + ")";
}

struct Server::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
  };

  // What a driver call brings back to its session.
  struct Outcome {
    Answer answer;
    std::uint32_t server_transaction_id = 0;
  };

  Impl(ServerOptions opts, platform::Apartment& apt, TelescopeDevice& dev)
      : options(std::move(opts)),
        apartment(apt),
        device(dev),
        contexts(MakeContexts(options)),
        acceptor(*contexts.front()) {
    for (const auto& context : contexts) work.push_back(asio::make_work_guard(*context));
  }

  // One event loop per HTTP thread, each connection on one of them for
  // its whole life: its steps then never wake another thread, and need no
  // strand, which under load is most of what a shared loop costs.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(const ServerOptions& o) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(o.threads, 1); ++i) {
      made.push_back(std::make_unique<asio::io_context>(1));
    }
    return made;
  }

  asio::io_context& NextContext() {
    return *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }

  void Note(std::string_view text) const {
    if (options.log) options.log(text);
  }

  std::uint32_t NextTransactionId() {
    // Never 0, which means "none" to a client, even after wrapping.
    std::uint32_t id = next_transaction_id.fetch_add(1);
    while (id == 0) id = next_transaction_id.fetch_add(1);
    return id;
  }

  // ---- Handing work to the apartment -------------------------------------

  // Keeps the session's executor busy while its call is away, so that the
  // HTTP threads cannot run out of work (and Stop cannot return) before
  // every answer has come back.
  template <class Handler, class T>
  struct Pending {
    explicit Pending(Handler h)
        : handler(std::move(h)),
          guard(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;

    static void Complete(const std::shared_ptr<Pending>& self, T value) {
      auto executor = self->guard.get_executor();
      asio::post(executor, [self, value = std::move(value)]() mutable {
        auto guard = std::move(self->guard);
        std::move(self->handler)(std::move(value));
      });
    }
  };

  // A call waiting for the apartment, with its transaction number.
  using Job = std::function<void(std::uint32_t id)>;
  struct Queued {
    Job job;
    std::uint32_t id = 0;
  };

  // The calls one HTTP thread's handlers made in one turn of its loop.
  // They go to the apartment together at the end of the turn, so that a
  // burst of requests wakes the apartment once, not once each.
  struct LocalBatch {
    asio::io_context* io = nullptr;
    std::vector<Job> jobs;
  };
  static inline thread_local LocalBatch* local_batch = nullptr;

  void Enqueue(Job job) {
    LocalBatch* batch = local_batch;
    if (batch == nullptr) {  // not an HTTP thread of this server
      std::vector<Job> one;
      one.push_back(std::move(job));
      Hand(std::move(one));
      return;
    }
    const bool first = batch->jobs.empty();
    batch->jobs.push_back(std::move(job));
    if (first) asio::post(*batch->io, [this, batch] { Hand(std::exchange(batch->jobs, {})); });
  }

  // Into the apartment's line. The transaction numbers are given out in
  // the order of the line, so an answer's ServerTransactionID tells its
  // place in it.
  void Hand(std::vector<Job> jobs) {
    bool post = false;
    {
      std::lock_guard lock(queue_mutex);
      for (Job& job : jobs) line.push_back({std::move(job), NextTransactionId()});
      if (!drain_posted && !line.empty()) post = drain_posted = true;
    }
    if (post) apartment.PostCall([this] { Drain(); });
  }

  // One call of the line per apartment call. The next is posted before
  // this one runs, so that a member that lets other calls in while it
  // waits (a synchronous slew) lets the rest of the line in too, and in
  // any case the line keeps its order.
  void Drain() {
    Queued next;
    bool more = false;
    {
      std::lock_guard lock(queue_mutex);
      if (line.empty()) {
        drain_posted = false;
        return;
      }
      next = std::move(line.front());
      line.pop_front();
      more = !line.empty();
      if (!more) drain_posted = false;
    }
    if (more) apartment.PostCall([this] { Drain(); });
    next.job(next.id);
  }

  // Runs `task` (given its transaction number) on the apartment and
  // resumes the coroutine with the result on the coroutine's own executor.
  template <class T>
  asio::awaitable<T> OnApartment(std::function<T(std::uint32_t id)> task) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [this, task = std::move(task)](auto handler) mutable {
          using State = Pending<decltype(handler), T>;
          auto state = std::make_shared<State>(std::move(handler));
          {
            std::lock_guard lock(in_flight_mutex);
            ++in_flight;
          }
          Enqueue([this, state, task = std::move(task)](std::uint32_t id) {
            State::Complete(state, task(id));
            // Posting the answer touches the io_context until it returns,
            // and the answer may be handled, and the server stopped, before
            // then: Stop waits for this count too.
            std::lock_guard done(in_flight_mutex);
            --in_flight;
            in_flight_done.notify_all();
          });
        },
        asio::use_awaitable);
  }

  asio::awaitable<Outcome> CallDevice(DeviceCall call) {
    return OnApartment<Outcome>([this, call = std::move(call)](std::uint32_t id) {
      platform::Clock& clock = apartment.clock();
      const std::int64_t start = clock.NowUs();
      Outcome outcome{device.Call(*call.route, call.args, call.ids.client_id), id};
      if (options.on_call) {
        options.on_call(CallRecord{call.ids, id, call.route, outcome.answer.error_number,
                                   outcome.answer.hresult, outcome.answer.error_message,
                                   clock.NowUs() - start});
      }
      return outcome;
    });
  }

  // ---- Routing -------------------------------------------------------------

  asio::awaitable<Response> Handle(const Request& request) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    // The parts are told apart whatever the casing, so that a mis-cased
    // path gets its part's refusal rather than "nothing here".
    const std::string folded = automation::ToLowerAscii(path);
    if (folded.starts_with(kDeviceApiPrefix)) co_return co_await DeviceApi(request);
    if (folded.starts_with("/management/")) co_return Management(request);
    if (folded == "/setup" || folded.starts_with("/setup/")) {
      co_return co_await Setup(request, path);
    }
    if (path.starts_with("/assets/")) co_return AssetFile(request, path);
    if (path == "/") {
      Response response = MakeResponse(http::status::found, kText, "See /setup\n");
      response.set(http::field::location, "/setup");
      co_return response;
    }
    co_return MakeResponse(http::status::not_found, kText, "Nothing here; try /setup\n");
  }

  // Whatever goes wrong inside is the server's fault, not the client's.
  asio::awaitable<Response> HandleOrFail(const Request& request) {
    std::string failure;
    try {
      co_return co_await Handle(request);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    Note("internal error: " + failure);
    co_return MakeResponse(http::status::internal_server_error, kText, failure + "\n");
  }

  asio::awaitable<Response> DeviceApi(const Request& request) {
    auto parsed = ParseDeviceRequest(request.method_string(), request.target(), request.body());
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      Note(std::string(request.method_string()) + " " + std::string(request.target()) +
           ": refused, " + refusal->message);
      co_return Refuse(*refusal);
    }
    DeviceCall& call = std::get<DeviceCall>(parsed);
    const ClientIds ids = call.ids;
    const Outcome outcome = co_await CallDevice(std::move(call));
    if (outcome.answer.internal_error) {
      Note("internal error: " + *outcome.answer.internal_error);
      co_return MakeResponse(http::status::internal_server_error, kText,
                             *outcome.answer.internal_error + "\n");
    }
    co_return MakeResponse(http::status::ok, kJson,
                           Envelope(ids, outcome.server_transaction_id, outcome.answer));
  }

  Response Management(const Request& request) {
    const std::string_view target = request.target();
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path != automation::ToLowerAscii(path)) {
      return Refuse({400, "The path must be all lower case: '" + std::string(path) + "'", {}});
    }
    if (request.method() != http::verb::get) {
      return Refuse({405, std::string(request.method_string()) + " is not allowed here", "GET"});
    }
    const auto fields =
        DecodeForm(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!fields) return Refuse({400, "The parameters are not well-formed URL encoding", {}});
    const auto ids = ReadClientIds(*fields, NameRule::AnyCase);
    if (const auto* refusal = std::get_if<Refusal>(&ids)) return Refuse(*refusal);

    const ServerIdentity& identity = options.identity;
    Answer answer;
    if (path == "/management/apiversions") {
      answer.value = boost::json::array{1};
    } else if (path == "/management/v1/description") {
      answer.value = boost::json::object{{"ServerName", identity.server_name},
                                         {"Manufacturer", identity.manufacturer},
                                         {"ManufacturerVersion", identity.version},
                                         {"Location", identity.location}};
    } else if (path == "/management/v1/configureddevices") {
      answer.value = boost::json::array{boost::json::object{{"DeviceName", identity.device_name},
                                                            {"DeviceType", "Telescope"},
                                                            {"DeviceNumber", 0},
                                                            {"UniqueID", identity.unique_id}}};
    } else {
      return Refuse({400, "Unknown management path '" + std::string(path) + "'", {}});
    }
    return MakeResponse(http::status::ok, kJson,
                        Envelope(std::get<ClientIds>(ids), NextTransactionId(), answer));
  }

  asio::awaitable<Response> Setup(const Request& request, std::string_view path) {
    const bool server_page = path == "/setup";
    const bool device_page = path == "/setup/v1/telescope/0/setup";
    if (!server_page && !device_page) {
      co_return PageResponse(http::status::forbidden,
                             ErrorPage(403, "No such page",
                                       "This server has no page " + std::string(path) +
                                           "; its telescope's page is "
                                           "/setup/v1/telescope/0/setup."));
    }
    if (request.method() != http::verb::get) {
      if (!SameOrigin(request)) {
        Note("refused a cross-site " + std::string(request.method_string()) + " to " +
             std::string(path));
        co_return PageResponse(
            http::status::forbidden,
            ErrorPage(403, "Refused", "Changes through this page must come from this page."));
      }
      // The pages change nothing yet; the driver's settings have their
      // own dialog.
      Response response =
          PageResponse(http::status::method_not_allowed,
                       ErrorPage(405, "Not allowed", "This page only shows the settings."));
      response.set(http::field::allow, "GET");
      co_return response;
    }
    if (server_page) {
      co_return PageResponse(http::status::ok,
                             ServerPage(options.identity, http_port, discovery_port_shown));
    }
    const DeviceSummary summary =
        co_await OnApartment<DeviceSummary>([this](std::uint32_t) { return device.Describe(); });
    co_return PageResponse(http::status::ok, DevicePage(options.identity, summary));
  }

  Response AssetFile(const Request& request, std::string_view path) {
    const auto it = assets.find(std::string(path.substr(std::string_view("/assets/").size())));
    if (request.method() != http::verb::get || it == assets.end()) {
      return MakeResponse(http::status::not_found, kText, "No such file\n");
    }
    Response response = MakeResponse(http::status::ok, it->second.content_type, it->second.body);
    response.set(http::field::cache_control, "max-age=3600");
    return response;
  }

  // ---- Connections -----------------------------------------------------------

  bool Register(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    if (closing) return false;
    connections.insert(connection);
    return true;
  }

  void Unregister(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    connections.erase(connection);
  }

  std::size_t ConnectionCount() {
    std::lock_guard lock(connections_mutex);
    return connections.size();
  }

  bool Closing() const { return closing.load(std::memory_order_acquire); }

  asio::awaitable<void> Write(beast::tcp_stream& stream, Response& response) {
    response.prepare_payload();
    const std::string head = Head(response);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                    asio::buffer(response.body())};
    stream.expires_after(options.write_timeout);
    const auto [error, bytes] = co_await asio::async_write(stream, buffers, kNoThrow);
    if (error && !Expected(error)) Note("write: " + error.message());
  }

  // Closing while the client is still sending (an oversized body, say)
  // would reset the connection and could lose the refusal on its way: stop
  // sending, and read what still comes, within limits, until the client
  // has seen the answer and closes too.
  asio::awaitable<void> Linger(beast::tcp_stream& stream) {
    constexpr std::size_t kMostDrained = 1024 * 1024;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(
        std::min<std::chrono::milliseconds>(options.read_timeout, std::chrono::seconds(2)));
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < kMostDrained) {
      const auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (error) break;
      drained += bytes;
    }
  }

  asio::awaitable<void> Session(std::shared_ptr<Connection> connection) {
    beast::tcp_stream& stream = connection->stream;
    beast::flat_buffer buffer;
    while (!Closing()) {
      // Between requests the connection may idle; the read time-out only
      // starts with the first byte, so a slow sender cannot stretch it.
      if (buffer.size() == 0) {
        stream.expires_after(options.idle_timeout);
        const auto [error, bytes] = co_await stream.async_read_some(buffer.prepare(4096), kNoThrow);
        if (error) break;
        buffer.commit(bytes);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);
      stream.expires_after(options.read_timeout);
      const auto [error, bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (error) {
        if (Expected(error) || error == http::error::partial_message) break;
        // The stream cannot be resynchronised after bytes that are not
        // HTTP: answer, then close.
        Note("read: " + error.message());
        Response response = MakeResponse(StatusForParseError(error), kText, error.message() + "\n");
        response.keep_alive(false);
        co_await Write(stream, response);
        co_await Linger(stream);
        break;
      }
      const Request request = parser.release();
      Response response = co_await HandleOrFail(request);
      response.version(request.version());
      response.keep_alive(request.keep_alive() && !Closing());
      co_await Write(stream, response);
      if (!response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    Unregister(connection);
  }

  asio::awaitable<void> TooMany(std::shared_ptr<Connection> connection) {
    Response response = MakeResponse(http::status::service_unavailable, kText,
                                     "Too many connections; try again later\n");
    response.set(http::field::retry_after, "1");
    response.keep_alive(false);
    co_await Write(connection->stream, response);
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.close();
    Unregister(connection);
  }

  asio::awaitable<void> Accept() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(NextContext(), kNoThrow);
      if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors, typically: give the others time to end
        // instead of spinning on the same failure.
        Note("accept: " + error.message());
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds{100});
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<Connection>(std::move(socket));
      if (!Register(connection)) co_return;
      const bool over = ConnectionCount() > options.max_connections;
      if (over)
        Note("refused a connection over the cap of " + std::to_string(options.max_connections));
      auto self = shared_from_this();
      asio::co_spawn(connection->stream.get_executor(),
                     over ? TooMany(connection) : Session(connection),
                     [self](const std::exception_ptr& failure) {
                       if (!failure) return;
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         self->Note(std::string("session failed: ") + e.what());
                       }
                     });
    }
  }

  void LoadAssets() {
    if (options.web_root.empty()) return;
    for (const auto& [name, type] : kAssets) {
      std::ifstream file(options.web_root / std::string(name), std::ios::binary);
      if (!file) continue;
      std::ostringstream bytes;
      bytes << file.rdbuf();
      assets[std::string(name)] = Asset{std::string(type), bytes.str()};
    }
  }

  ServerOptions options;
  platform::Apartment& apartment;
  TelescopeDevice& device;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next_context{0};
  tcp::acceptor acceptor;
  std::unique_ptr<DiscoveryResponder> discovery;
  std::vector<std::thread> threads;
  std::map<std::string, Asset> assets;
  std::uint16_t http_port = 0;
  std::uint16_t discovery_port_shown = 0;
  std::atomic<std::uint32_t> next_transaction_id{1};
  std::mutex queue_mutex;
  std::deque<Queued> line;
  bool drain_posted = false;
  std::vector<std::unique_ptr<LocalBatch>> batches;  // one per HTTP thread
  std::mutex in_flight_mutex;
  std::condition_variable in_flight_done;
  std::size_t in_flight = 0;
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;
  // Set under connections_mutex, so that no connection registers after;
  // read without it by the sessions.
  std::atomic<bool> closing{false};
  bool started = false;
  bool stopped = false;
};

Server::Server(ServerOptions options, platform::Apartment& apartment, TelescopeDevice& device)
    : impl_(std::make_shared<Impl>(std::move(options), apartment, device)) {}

Server::~Server() {
  Stop();
}

void Server::Start() {
  Impl& impl = *impl_;
  if (impl.started) throw std::logic_error("the Alpaca server was started already");
  impl.LoadAssets();

  const tcp::endpoint endpoint{asio::ip::make_address(impl.options.address), impl.options.port};
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(asio::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen(asio::socket_base::max_listen_connections);
  impl.http_port = impl.acceptor.local_endpoint().port();

  if (impl.options.discovery) {
    DiscoveryOptions discovery = *impl.options.discovery;
    discovery.local_only = IsLoopback(impl.options.address);
    impl.discovery = std::make_unique<DiscoveryResponder>(
        *impl.contexts.front(), discovery, impl.http_port,
        [weak = std::weak_ptr<Impl>(impl_)](std::string_view line) {
          if (auto self = weak.lock()) self->Note(line);
        });
    impl.discovery->Start();
    impl.discovery_port_shown = impl.discovery->ipv4_port();
  }

  impl.started = true;
  asio::co_spawn(impl.acceptor.get_executor(), impl.Accept(), asio::detached);
  for (const auto& context : impl.contexts) {
    impl.batches.push_back(std::make_unique<Impl::LocalBatch>());
    impl.batches.back()->io = context.get();
    impl.threads.emplace_back([&io = *context, batch = impl.batches.back().get()] {
      // So that `top -H` and a debugger tell the HTTP threads apart.
      ::pthread_setname_np(::pthread_self(), "alpaca-http");
      Impl::local_batch = batch;
      io.run();
      Impl::local_batch = nullptr;
    });
  }
}

void Server::Stop() {
  Impl& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  asio::post(impl.acceptor.get_executor(), [self = impl_] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
  });
  if (impl.discovery) impl.discovery->Stop();
  {
    std::lock_guard lock(impl.connections_mutex);
    impl.closing = true;
    for (const auto& connection : impl.connections) {
      asio::post(connection->stream.get_executor(), [connection] {
        beast::error_code ignored;
        connection->stream.socket().cancel(ignored);
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }
  // The threads run on until the last session has ended and the last call
  // handed to the apartment has come back.
  impl.work.clear();
  for (std::thread& thread : impl.threads) thread.join();
  impl.threads.clear();
  std::unique_lock lock(impl.in_flight_mutex);
  impl.in_flight_done.wait(lock, [&impl] { return impl.in_flight == 0; });
}

std::uint16_t Server::port() const {
  return impl_->http_port;
}

std::optional<std::uint16_t> Server::discovery_port() const {
  if (!impl_->discovery) return std::nullopt;
  return impl_->discovery->ipv4_port();
}

std::optional<std::uint16_t> Server::discovery_ipv6_port() const {
  if (!impl_->discovery) return std::nullopt;
  return impl_->discovery->ipv6_port();
}

std::string Server::base_url() const {
  const std::string& address = impl_->options.address;
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port());
}

}  // namespace torvik::alpaca
