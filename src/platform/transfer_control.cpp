#include "platform/transfer_control.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <utility>

#include "automation/com_error.hpp"
#include "automation/text.hpp"
#include "platform/log.hpp"

namespace torvik::platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kSource = "TransferControl";

struct Target {
  std::string host;
  std::uint16_t port = 80;
  std::string path;  // what follows the host, sent unchanged
  bool numeric_host = false;
};

[[noreturn]] void Refuse(std::int32_t code, std::string description) {
  throw automation::ComError(code, std::string(kSource), std::move(description));
}

// Only a well-formed URL is sent, so nothing a caller passes can add
// header lines or a second request to what goes on the wire.
Target ParseTarget(std::string_view url, std::uint16_t default_port) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) Refuse(kInetUrlMalformed, "URL is malformed: " + std::string(url));
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = automation::ToLowerAscii(u.scheme());
  if (scheme != "http") Refuse(kInetProtocolNotSupported, "Protocol not supported: " + scheme);
  Target target;
  target.host = std::string(u.encoded_host());
  if (target.host.empty()) Refuse(kInetUrlMalformed, "URL is malformed: " + std::string(url));
  target.numeric_host = u.host_type() == boost::urls::host_type::ipv4;
  target.port = u.has_port() ? u.port_number() : default_port;
  if (u.has_port() && target.port == 0) {
    Refuse(kInetUrlMalformed, "URL is malformed: " + std::string(url));
  }
  target.path = std::string(u.encoded_path());
  if (target.path.empty()) target.path = "/";
  if (u.has_query()) target.path += "?" + std::string(u.encoded_query());
  return target;
}

// A connection opened ahead of a request, by Preconnect.
struct SpareConnection {
  tcp::endpoint endpoint;
  std::shared_ptr<tcp::socket> socket;
  bool connecting = true;
  bool connected = false;
  // Cancelled when the connect has ended, which wakes a request waiting
  // to use it.
  std::shared_ptr<asio::steady_timer> ready;
};

asio::awaitable<void> ConnectSpare(std::shared_ptr<SpareConnection> spare) {
  boost::system::error_code ec;
  co_await spare->socket->async_connect(spare->endpoint,
                                        asio::redirect_error(asio::use_awaitable, ec));
  spare->connecting = false;
  spare->connected = !ec;
  spare->ready->cancel();
}

// Whether the peer has neither closed an idle connection nor sent on it:
// a controller may let an idle connection go, and its FIN is only seen by
// reading.
bool IdleAndOpen(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte = 0;
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  const bool open = ec == asio::error::would_block;
  socket.non_blocking(false, ec);
  return open && !ec;
}

// The endings of a connection the peer had already given up on.
bool ClosedByPeer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

struct TransferControl::Core {
  Core(Apartment& a, Options o) : apartment(a), options(o) {}

  bool Current(std::uint64_t gen) const { return executing && gen == generation; }

  void Fire(std::uint64_t gen, std::int16_t state) {
    if (!Current(gen) || !handler) return;
    // An event handler's failure must not unwind into whoever is pumping.
    try {
      handler(state);
    } catch (const std::exception& e) {
      LogLine("transfer state handler failed: " + std::string(e.what()));
    }
  }

  void Finish(std::uint64_t gen, std::int16_t state) {
    if (!Current(gen)) return;
    Fire(gen, state);
    // The handler may have cancelled or even started the next request.
    if (gen == generation) Stop();
  }

  void Fail(std::uint64_t gen, std::int32_t code, std::string info) {
    if (!Current(gen)) return;
    response_code = code;
    response_info = std::move(info);
    Finish(gen, kIcError);
  }

  // Timer 1 is the request time-out, timer 2 the spare connection's life.
  void DropSpare() {
    apartment.KillTimer(this, 2);
    if (!spare) return;
    boost::system::error_code ignored;
    spare->socket->close(ignored);
    spare->ready->cancel();
    spare.reset();
  }

  // The spare connection, when it goes where the request goes; any other
  // is dropped.
  std::shared_ptr<SpareConnection> TakeSpare(const Target& target) {
    if (!spare) return nullptr;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(target.host, ec);
    if (target.numeric_host && !ec && spare->endpoint == tcp::endpoint(address, target.port)) {
      apartment.KillTimer(this, 2);
      return std::exchange(spare, nullptr);
    }
    DropSpare();
    return nullptr;
  }

  // A connection of the request's own; nothing when the request has ended.
  asio::awaitable<std::shared_ptr<tcp::socket>> Connect(
      std::uint64_t gen, const tcp::resolver::results_type& endpoints) {
    socket = std::make_shared<tcp::socket>(apartment.io());
    auto sock = socket;
    boost::system::error_code ec;
    co_await asio::async_connect(*sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!Current(gen)) co_return nullptr;
    if (ec) {
      Fail(gen, kInetCannotConnect, "Unable to connect to remote host: " + ec.message());
      co_return nullptr;
    }
    co_return sock;
  }

  void Stop() {
    executing = false;
    apartment.KillTimer(this, 1);
    boost::system::error_code ignored;
    if (socket) socket->close(ignored);
    if (resolver) resolver->cancel();
  }

  // The first argument keeps the core alive, from the moment the request is
  // started, for as long as any of its steps is pending.
  asio::awaitable<void> Run(std::shared_ptr<Core> keep_alive, std::uint64_t gen, Target target,
                            std::string verb, std::shared_ptr<SpareConnection> ahead);

  Apartment& apartment;
  Options options;
  StateChangedHandler handler;
  std::uint64_t generation = 0;
  bool executing = false;
  std::string body;
  std::size_t chunk_offset = 0;
  std::int32_t response_code = 0;
  std::string response_info;
  unsigned status_code = 0;
  std::shared_ptr<tcp::socket> socket;
  std::shared_ptr<tcp::resolver> resolver;
  std::shared_ptr<SpareConnection> spare;
};

asio::awaitable<void> TransferControl::Core::Run(std::shared_ptr<Core> keep_alive,
                                                 std::uint64_t gen, Target target, std::string verb,
                                                 std::shared_ptr<SpareConnection> ahead) {
  (void)keep_alive;
  if (!Current(gen)) co_return;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  tcp::resolver::results_type endpoints;
  if (target.numeric_host) {
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address_v4(target.host), target.port), target.host,
        std::to_string(target.port));
  } else {
    Fire(gen, kIcResolvingHost);
    auto res = resolver;
    endpoints = co_await res->async_resolve(target.host, std::to_string(target.port), token);
    if (!Current(gen)) co_return;
    if (ec) co_return Fail(gen, kInetHostNotFound, "Cannot resolve " + target.host);
    Fire(gen, kIcHostResolved);
  }

  // A connection opened ahead is used once its connect has ended, unless
  // the controller has let it go meanwhile.
  std::shared_ptr<tcp::socket> sock;
  if (ahead) {
    if (ahead->connecting) co_await ahead->ready->async_wait(token);
    if (!Current(gen)) co_return;
    if (ahead->connected && IdleAndOpen(*ahead->socket)) {
      sock = ahead->socket;
    } else {
      boost::system::error_code ignored;
      ahead->socket->close(ignored);
    }
  }
  bool reused = sock != nullptr;
  Fire(gen, kIcConnecting);
  if (!sock) {
    sock = co_await Connect(gen, endpoints);
    if (!sock) co_return;
  }
  Fire(gen, kIcConnected);

  http::request<http::empty_body> request;
  request.method_string(verb);
  request.target(target.path);
  request.version(11);
  request.set(http::field::host, target.host + ":" + std::to_string(target.port));
  request.set(http::field::user_agent, "Torvik");
  request.set(http::field::connection, "close");

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (verb == "HEAD") parser.skip(true);
  while (true) {
    Fire(gen, kIcRequesting);
    co_await http::async_write(*sock, request, token);
    if (!Current(gen)) co_return;
    const bool sent = !ec;
    if (sent) {
      Fire(gen, kIcRequestSent);
      co_await http::async_read_header(*sock, buffer, parser, token);
      if (!Current(gen)) co_return;
    }
    // The controller closed the connection opened ahead before anything
    // came back on it: the request goes again on one of its own.
    if (ec && reused && !parser.got_some() && ClosedByPeer(ec)) {
      reused = false;
      sock = co_await Connect(gen, endpoints);
      if (!sock) co_return;
      continue;
    }
    if (!sent) {
      co_return Fail(gen, kInetTransferFailed, "Sending the request failed: " + ec.message());
    }
    break;
  }
  if (ec) co_return Fail(gen, kInetTransferFailed, "Reading the response failed: " + ec.message());
  status_code = parser.get().result_int();
  Fire(gen, kIcReceivingResponse);

  std::array<char, 16 * 1024> chunk{};
  while (!parser.is_done() && body.size() < options.max_body) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    co_await http::async_read(*sock, buffer, parser, token);
    if (!Current(gen)) co_return;
    if (ec == http::error::need_buffer) ec = {};  // the chunk is full: expected
    if (ec)
      co_return Fail(gen, kInetTransferFailed, "Reading the response failed: " + ec.message());
    const std::size_t got = chunk.size() - parser.get().body().size;
    body.append(chunk.data(), std::min(got, options.max_body - body.size()));
  }
  Fire(gen, kIcResponseReceived);
  Finish(gen, kIcResponseCompleted);
}

TransferControl::TransferControl(Apartment& apartment) : TransferControl(apartment, Options{}) {}

TransferControl::TransferControl(Apartment& apartment, Options options)
    : core_(std::make_shared<Core>(apartment, options)) {}

TransferControl::~TransferControl() {
  Cancel();
  core_->DropSpare();
  core_->handler = nullptr;
}

void TransferControl::OnStateChanged(StateChangedHandler handler) {
  core_->handler = std::move(handler);
}

void TransferControl::Execute(std::string_view url, std::string_view verb) {
  Core& core = *core_;
  if (core.executing) Refuse(kInetStillExecuting, "Still executing last request");
  if (!automation::IsToken(verb)) {
    Refuse(kInetInvalidOperation, "Invalid operation: " + std::string(verb));
  }
  Target target = ParseTarget(url, core.options.default_port);

  const std::uint64_t gen = ++core.generation;
  core.executing = true;
  core.body.clear();
  core.chunk_offset = 0;
  core.response_code = 0;
  core.response_info.clear();
  core.status_code = 0;
  auto& io = core.apartment.io();
  std::shared_ptr<SpareConnection> spare = core.TakeSpare(target);
  // The cancel of this request must reach a connect still under way.
  core.socket = spare ? spare->socket : std::make_shared<tcp::socket>(io);
  core.resolver = std::make_shared<tcp::resolver>(io);

  std::weak_ptr<Core> weak = core_;
  core.apartment.SetTimer(&core, 1, core.options.request_timeout.count(), [weak, gen] {
    if (auto c = weak.lock()) c->Fail(gen, kInetTimedOut, "Request timed out");
  });
  asio::co_spawn(io, core.Run(core_, gen, std::move(target), std::string(verb), std::move(spare)),
                 asio::detached);
}

void TransferControl::Preconnect(std::string_view url) {
  Core& core = *core_;
  const Target target = ParseTarget(url, core.options.default_port);
  if (!target.numeric_host) return;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(target.host), target.port);
  if (core.spare && core.spare->endpoint == endpoint &&
      (core.spare->connecting || core.spare->connected)) {
    return;
  }
  core.DropSpare();
  auto& io = core.apartment.io();
  auto spare = std::make_shared<SpareConnection>();
  spare->endpoint = endpoint;
  spare->socket = std::make_shared<tcp::socket>(io);
  spare->ready = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  core.spare = spare;
  // One nobody used is let go, so the controller is not left holding an
  // idle connection of ours.
  std::weak_ptr<Core> weak = core_;
  core.apartment.SetTimer(&core, 2, core.options.request_timeout.count(), [weak] {
    if (auto c = weak.lock()) c->DropSpare();
  });
  asio::co_spawn(io, ConnectSpare(std::move(spare)), asio::detached);
}

bool TransferControl::StillExecuting() const {
  return core_->executing;
}

std::string TransferControl::GetChunk(std::size_t size, int) {
  Core& core = *core_;
  const std::size_t start = std::min(core.chunk_offset, core.body.size());
  std::string chunk = core.body.substr(start, size);
  core.chunk_offset = start + chunk.size();
  return chunk;
}

void TransferControl::Cancel() {
  ++core_->generation;
  core_->Stop();
}

std::int32_t TransferControl::ResponseCode() const {
  return core_->response_code;
}

unsigned TransferControl::StatusCode() const {
  return core_->status_code;
}

std::string TransferControl::ResponseInfo() const {
  return core_->response_info;
}

TransferControl::Options& TransferControl::options() {
  return core_->options;
}

}  // namespace torvik::platform
