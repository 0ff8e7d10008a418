// The HTTP front of the simulator, laid out like Boost.Beast's coroutine
// servers: helpers, the session, the listener, then the Simulator that owns
// the context and its thread.
#include "sim/simulator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/http_server_support.hpp"
#include "sim/clock_waits.hpp"
#include "sim/mount_reply.hpp"

namespace torvik::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::kNoThrow;

// A controller command is one short request line; a client anywhere near
// these limits is not a driver and must not cost the server memory.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024;
// After refusing a request, read what the client still sends for a moment
// before closing: closing on unread bytes resets the connection, and the
// reset can overtake the refusal on its way to the client.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::chrono::seconds kLingerTime{1};

constexpr std::string_view kServerName = "torvik-sim";
constexpr std::string_view kNoCommentPage = "<html><body><p>busy</p></body></html>";
// "%" cannot start an HTTP status line, so no client can take this for one.
constexpr std::string_view kGarbage = "%\xff\xfe\x7fnot a reply\x01\x02\x03\r\n\r\n";

// What a session does with one request, decided before anything is sent.
struct ResponsePlan {
  FaultPlan::Ending ending = FaultPlan::Ending::Answer;
  std::optional<std::uint64_t> delay;  // booked with ClockWaits
  std::optional<HttpResponse> response;
  std::string raw;  // bytes to send instead of HTTP
};

HttpResponse MakeResponse(unsigned version, bool keep_alive, unsigned status, std::string body) {
  HttpResponse response;
  response.version(version);
  response.result(status);
  response.set(http::field::server, kServerName);
  response.set(http::field::content_type, "text/html");
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

std::string StatusPage(unsigned status) {
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  return "<html><body><h1>" + std::to_string(status) + " " +
         std::string(reason.starts_with('<') ? "Error" : reason) + "</h1></body></html>";
}

// Filler goes after the comment so that a reader of the first bytes still
// finds every field; it holds no "&", which the driver would take as the end
// of the last value.
std::string PadPage(std::string page, std::size_t bytes) {
  if (bytes <= page.size()) return page;
  std::string filler(bytes - page.size(), '.');
  for (std::size_t i = 63; i < filler.size(); i += 64) filler[i] = '\n';
  page.insert(page.size() - kPageEnd.size(), filler);
  return page;
}

std::string Spoiled(std::string_view field, std::string_view value) {
  if (field == "time") return "YYYY+MM+DD+hh+mm+ss";
  // The "+" between the groups goes; a declination keeps its sign.
  std::string spoiled;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+' && !(field == "DEC" && i == 0)) continue;
    spoiled += value[i];
  }
  return spoiled;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

void ShutdownSend(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Everything the sessions share. Lives until the context that runs them is gone.
struct SimulatorCore {
  explicit SimulatorCore(SimulatorOptions simulator_options)
      : options(std::move(simulator_options)),
        clock(options.clock != nullptr ? *options.clock : platform::SystemClock::Instance()),
        model(options.mount, clock),
        faults(options.faults),
        journal(options.journal_capacity, options.on_request) {}

  ResponsePlan Decide(const HttpRequest& request);
  void JournalBadRequest(const http::request_parser<http::string_body>& parser,
                         const error_code& error, unsigned status);

  SimulatorOptions options;
  platform::Clock& clock;
  MountModel model;
  FaultTable faults;
  Journal journal;

  std::uint16_t port = 0;
  bool started = false;
  std::shared_ptr<ClockWaits> waits;
  std::unique_ptr<asio::io_context> io;
  std::thread thread;
};

ResponsePlan SimulatorCore::Decide(const HttpRequest& request) {
  JournalEntry entry;
  entry.time_ms = clock.NowMs();
  entry.method = std::string(request.method_string());
  entry.target = std::string(request.target());
  ResponsePlan planned;

  if (request.method() != http::verb::get) {
    entry.outcome = Outcome::MethodNotAllowed;
    entry.status = 405;
    // An answer to HEAD carries no body, or the client would read it as the
    // next response.
    planned.response = MakeResponse(request.version(), request.keep_alive(), 405,
                                    request.method() == http::verb::head ? "" : StatusPage(405));
    planned.response->set(http::field::allow, "GET");
    journal.Append(std::move(entry));
    return planned;
  }
  if (!entry.target.starts_with('/')) {
    // Only a path names a command; absolute or authority forms are not what
    // the driver sends.
    entry.outcome = Outcome::BadRequest;
    entry.status = 400;
    entry.detail = "target does not start with /";
    planned.response = MakeResponse(request.version(), false, 400, StatusPage(400));
    journal.Append(std::move(entry));
    return planned;
  }

  entry.command = entry.target.substr(1);
  const std::string_view command = entry.command;
  const FaultPlan plan = faults.Plan(command.substr(0, command.find('?')));
  entry.faults = Joined(plan.applied);
  planned.ending = plan.ending;
  if (plan.ending == FaultPlan::Ending::Hang) {
    entry.outcome = Outcome::Hung;
  } else if (plan.ending == FaultPlan::Ending::Close) {
    entry.outcome = Outcome::Closed;
  } else if (plan.status) {
    entry.outcome = Outcome::ErrorStatus;
    entry.status = *plan.status;
    planned.response = MakeResponse(request.version(), request.keep_alive(), *plan.status,
                                    StatusPage(*plan.status));
  } else {
    MountReply reply = model.Handle(command);
    for (const std::string& field : plan.malformed_fields) {
      for (auto& [key, value] : reply.fields) {
        if (key == field) value = Spoiled(field, value);
      }
    }
    entry.detail = reply.Comment();
    if (plan.garbage) {
      entry.outcome = Outcome::Garbage;
      planned.raw = std::string(kGarbage);
    } else {
      entry.outcome = plan.no_comment   ? Outcome::NoComment
                      : reply.refused() ? Outcome::Refused
                                        : Outcome::Answered;
      entry.status = 200;
      std::string page = plan.no_comment ? std::string(kNoCommentPage) : RenderPage(entry.detail);
      planned.response = MakeResponse(request.version(), request.keep_alive(), 200,
                                      PadPage(std::move(page), plan.body_bytes));
    }
  }
  // Booked before the entry is visible, so that a test which sees the entry
  // also sees the delay pending.
  if (plan.delay_ms > 0) planned.delay = waits->Reserve(entry.time_ms + plan.delay_ms);
  journal.Append(std::move(entry));
  return planned;
}

void SimulatorCore::JournalBadRequest(const http::request_parser<http::string_body>& parser,
                                      const error_code& error, unsigned status) {
  JournalEntry entry;
  entry.time_ms = clock.NowMs();
  if (parser.is_header_done()) {
    entry.method = std::string(parser.get().method_string());
    entry.target = std::string(parser.get().target());
  }
  entry.outcome = Outcome::BadRequest;
  entry.status = status;
  entry.detail = error.message();
  journal.Append(std::move(entry));
}

// Closes after a refused request without losing the refusal.
asio::awaitable<void> LingeringClose(beast::tcp_stream& stream) {
  return platform::LingeringClose(stream, kLingerTime, kLingerBytes);
}

// Reads requests and answers them in order until the client is done, times
// out or sends something that cannot be read.
asio::awaitable<void> Serve(SimulatorCore& core, beast::tcp_stream stream) {
  // The parser holds to its header limit, but not on a chunk's size line or
  // the trailer, which it keeps in the buffer until their line ends; a
  // bounded buffer bounds those too.
  beast::flat_buffer buffer(kHeaderLimit + kBodyLimit);
  while (true) {
    // A fresh parser per request, so that the limits hold for each one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    // Read: an idle or slow client is let go instead of holding the session.
    stream.expires_after(core.options.idle_timeout);
    const auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (read_error == http::error::end_of_stream) {
      // The client closed between requests: the ordinary ending.
      ShutdownSend(stream);
      co_return;
    }
    if (read_error) {
      // Nothing received means nothing was asked: an idle connection ending.
      if (!parser.got_some()) co_return;
      if (!platform::IsUnreadableRequest(read_error)) {
        // Cut off mid-request: no one left to answer.
        core.JournalBadRequest(parser, read_error, 0);
        co_return;
      }
      const auto status = static_cast<unsigned>(platform::StatusForUnreadableRequest(read_error));
      core.JournalBadRequest(parser, read_error, status);
      // Refuse: the stream cannot be trusted past a request it could not read.
      HttpResponse refusal = MakeResponse(11, false, status, StatusPage(status));
      stream.expires_after(core.options.write_timeout);
      co_await http::async_write(stream, refusal, kNoThrow);
      co_await LingeringClose(stream);
      co_return;
    }

    ResponsePlan planned = core.Decide(parser.get());

    // Delay: only this answer waits; other sessions go on.
    if (planned.delay) co_await core.waits->Wait(*planned.delay);

    if (planned.ending == FaultPlan::Ending::Hang) {
      // Hang: until Stop destroys this coroutine along with its socket.
      asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(kNoThrow);
      co_return;
    }
    if (planned.ending == FaultPlan::Ending::Close) {
      platform::CloseNow(stream);
      co_return;
    }

    // Write: a client that stops reading is let go too.
    stream.expires_after(core.options.write_timeout);
    if (!planned.raw.empty()) {
      co_await asio::async_write(stream, asio::buffer(planned.raw), kNoThrow);
      co_await LingeringClose(stream);
      co_return;
    }
    const auto [write_error, written] =
        co_await http::async_write(stream, *planned.response, kNoThrow);
    if (write_error) co_return;  // the client went away; there is no one to tell
    if (planned.response->need_eof()) {
      // "Connection: close", HTTP/1.0, or a refusal that ends the stream.
      if (planned.response->result_int() == 400) {
        co_await LingeringClose(stream);
      } else {
        ShutdownSend(stream);
      }
      co_return;
    }
  }
}

// Accepts connections and gives each a session of its own.
asio::awaitable<void> Listen(SimulatorCore& core, tcp::acceptor acceptor) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      co_await platform::PauseAfterAcceptError(acceptor);
      continue;
    }
    // Answers are one small write each; holding it back to coalesce only
    // adds latency.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), Serve(core, beast::tcp_stream(std::move(socket))),
                   [](const std::exception_ptr&) {
                     // A session that fails ends alone; the server stays up.
                   });
  }
}

}  // namespace

struct Simulator::Impl final : SimulatorCore {
  using SimulatorCore::SimulatorCore;
};

Simulator::Simulator(SimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
  Stop();
}

void Simulator::Start() {
  if (impl_->started) throw std::logic_error("the simulator was started already");
  ServeOn(impl_->options.port);
}

void Simulator::Resume() {
  if (!impl_->started) throw std::logic_error("the simulator was never started");
  if (impl_->io) throw std::logic_error("the simulator is serving already");
  ServeOn(impl_->port);
}

void Simulator::Reboot() {
  if (!impl_->started) throw std::logic_error("the simulator was never started");
  Stop();
  impl_->model.PowerOn();
  Resume();
}

void Simulator::ServeOn(std::uint16_t port) {
  SimulatorCore& core = *impl_;
  auto io = std::make_unique<asio::io_context>(1);

  // Bind here rather than on the server thread, so that a taken port or a
  // bad address fails the caller and port() is known on return.
  const tcp::endpoint endpoint{asio::ip::make_address(core.options.address), port};
  tcp::acceptor acceptor(*io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  core.port = acceptor.local_endpoint().port();

  core.waits = std::make_shared<ClockWaits>(core.clock, io->get_executor());
  core.waits->Open();
  asio::co_spawn(*io, Listen(core, std::move(acceptor)), asio::detached);
  core.io = std::move(io);
  core.started = true;
  core.thread = std::thread([&core] { core.io->run(); });
}

void Simulator::Stop() {
  SimulatorCore& core = *impl_;
  if (!core.io) return;
  // No clock listener may post to the context once it is going away.
  core.waits->Close();
  core.io->stop();
  if (core.thread.joinable()) core.thread.join();
  // Destroying the context destroys the suspended sessions and their
  // sockets: every connection closes, hung ones too.
  core.io.reset();
}

const std::string& Simulator::address() const {
  return impl_->options.address;
}
std::uint16_t Simulator::port() const {
  return impl_->port;
}
const Journal& Simulator::journal() const {
  return impl_->journal;
}
MountSnapshot Simulator::Mount() const {
  return impl_->model.Snapshot();
}
void Simulator::SetFirmwareVersion(std::string version) {
  impl_->model.SetFirmwareVersion(std::move(version));
}
FaultTable& Simulator::faults() {
  return impl_->faults;
}
std::size_t Simulator::DelayedRequests() const {
  return impl_->waits ? impl_->waits->Pending() : 0;
}

}  // namespace torvik::sim
