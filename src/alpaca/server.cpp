// The listener and the sessions, laid out like Boost.Beast's coroutine
// servers: helpers, the session, the listener, then the Server that owns
// the loops and their threads. What a request is answered with is the
// request handler's business.
#include "alpaca/server.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "alpaca/call_gate.hpp"
#include "platform/http_server_support.hpp"

namespace torvik::alpaca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using platform::kNoThrow;

namespace {

// After a refusal the client may still be sending (an oversized body):
// this much is read and dropped, for at most this long, before closing.
constexpr std::size_t kMostLingerBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kMostLingerTime{2000};
// What the read before a request takes; the read buffer holds a header at
// its limit and this much more.
constexpr std::size_t kReadSize = 4096;
// How often a request waiting for room looks again.
constexpr std::chrono::milliseconds kAdmitRetry{20};

// The status line and the fields, written out at once: the answers are
// small, and Beast's general serializer costs more than the rest of an
// answer's way through the server.
std::string Head(const HttpResponse& response) {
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

bool IsLoopback(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = asio::ip::make_address(address, error);
  return !error && parsed.is_loopback();
}

HandlerOptions HandlerOptionsOf(const ServerOptions& options) {
  return HandlerOptions{options.identity, options.web_root,    options.on_call,
                        options.log,      options.setup_pages, options.allowed_hosts};
}

ServerOptions WithoutPages(ServerOptions options) {
  options.setup_pages = nullptr;
  return options;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  // Where a connection is in its life, as the listener sees it when it
  // needs room: one not being answered may be closed to make it (New: no
  // request begun yet; Reading: its header still coming; Idle), or one
  // writing the answer after which it will idle (Finishing), which then
  // closes once its answer is out. Counting that one as idle from the
  // moment its answer is ready keeps the order of idling the order in which
  // clients got their answers, whatever the threads' timing. Busy ones
  // (being answered, or waiting in a long poll or a stream) are not.
  enum class Phase { New, Reading, Busy, Finishing, Idle, Evicted };

  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  struct Connection {
    Connection(tcp::socket socket, asio::ip::address from)
        : descriptor(socket.native_handle()), stream(std::move(socket)), peer(std::move(from)) {}
    // For a look from the listener at what has come and not been read...
    const int descriptor;
    // ...and what has: a pending connection's whole header is in.
    std::atomic<bool> header_seen{false};
    beast::tcp_stream stream;
    const asio::ip::address peer;
    // Changed by the session on its own thread, and to Evicted by the
    // listener: whichever moves it first has it.
    std::atomic<Phase> phase{Phase::New};
    // When it last began to wait (to idle, or for its first request), in
    // the order of the listener's count.
    std::atomic<std::uint64_t> idle_since{0};
    // When it began to wait for a request, or to read one's header.
    std::atomic<std::int64_t> stalled_from_ms{0};
    // Counted against the cap (under connections_mutex): until it ends, is
    // evicted or waits in a long request.
    bool counted = false;
    // Waiting for its header before it may be counted (under
    // connections_mutex); `pending` at accept, for its whole first request.
    bool pending = false;
    bool was_pending = false;
    // Counted against the waiting requests' cap instead (under
    // connections_mutex), with the order it began in and what ends it.
    bool waiting = false;
    std::uint64_t waiting_since = 0;
    std::shared_ptr<const Caller> waiter;
    // Between a request read and its answer written; on the connection's
    // own thread only. A stopping server lets such a connection answer.
    bool answering = false;
  };

  Impl(ServerOptions opts, platform::Apartment& apartment, std::vector<ServedDevice> devices)
      : options(std::move(opts)),
        gate(apartment, options.log),
        handler(HandlerOptionsOf(options), gate, std::move(devices)),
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

  // Half the cap: one machine may run many clients (all of them from
  // 127.0.0.1); the reserve, not the share, keeps room for the others.
  std::size_t PeerShare() const {
    return options.max_connections_per_peer.value_or(
        std::max<std::size_t>(options.max_connections / 2, 1));
  }
  std::size_t Reserve() const {
    return std::min(options.reserved_connections.value_or(options.max_connections / 4),
                    options.max_connections);
  }
  std::size_t Few() const {
    return options.few_connections.value_or(std::max<std::size_t>(options.max_connections / 8, 2));
  }

  // ---- Connections ---------------------------------------------------------

  enum class Admission { Admitted, Pending, Closing };

  // A newcomer is counted against the cap at once where the cap, its
  // peer's share and the reserve leave room. Otherwise it waits, counted
  // apart among a bounded number of pending ones, until its request's
  // header is in (Admit): only a client that sends a request may close
  // another's connection to make room, so that a flood of connections that
  // send nothing, however fast they come back, never pushes out anyone.
  Admission Register(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    if (closing) return Admission::Closing;
    connections.insert(connection);
    connection->idle_since = idle_order.fetch_add(1, std::memory_order_relaxed);
    connection->stalled_from_ms = NowMs();
    if (Room(connection->peer, false)) {
      Count(*connection);
      return Admission::Admitted;
    }
    // The pending are bounded too: past the bound, the one pending
    // longest of the peer with most pending is told to come back.
    if (pending_count >= PendingLimit()) DropPending();
    connection->pending = true;
    ++pending_count;
    ++pending_per_peer[connection->peer];
    return Admission::Pending;
  }

  std::size_t PendingLimit() const { return std::max<std::size_t>(options.max_connections / 2, 1); }

  // Under connections_mutex: whether `peer` may have one more counted,
  // closing one not being answered to make it when `evict` (the peer's
  // own when it is at its share, else one of a peer holding more; of one
  // holding many, for the reserve).
  bool Room(const asio::ip::address& peer, bool evict) {
    const std::size_t mine = PeerCount(peer);
    std::size_t least = 0;
    if (mine < PeerShare() && counted_connections < options.max_connections) {
      if (mine < Few() || counted_connections < options.max_connections - Reserve()) return true;
      least = Few();
    }
    return evict && EvictIdle(peer, mine, least);
  }

  // A pending connection's header is in: it is counted, or (false) gets
  // the 503; unless `last_try`, one that finds no room while a slow sender
  // of its own may soon be closed stays pending, to try again.
  bool Admit(const std::shared_ptr<Connection>& connection, bool last_try) {
    std::lock_guard lock(connections_mutex);
    if (!connection->pending) return connection->counted;  // dropped meanwhile
    if (!closing && Room(connection->peer, true)) {
      StopPending(*connection);
      Count(*connection);
      return true;
    }
    if (last_try || closing || !SlowSenderClosableSoon(connection->peer)) {
      StopPending(*connection);
    }
    return false;
  }

  // Under connections_mutex: whether one of `peer`'s own counted
  // connections is part way through its header, and so may be closed once
  // it has stalled for the grace, within the grace from now.
  bool SlowSenderClosableSoon(const asio::ip::address& peer) const {
    for (const auto& candidate : connections) {
      if (!candidate->counted || candidate->peer != peer) continue;
      const Phase phase = candidate->phase.load();
      // A new one whose first bytes wait unread on a loaded loop has begun
      // its header too.
      if (phase == Phase::Reading ||
          (phase == Phase::New && UnreadOn(candidate->descriptor) != Unread::Nothing)) {
        return true;
      }
    }
    return false;
  }

  // A pending connection whose request is in: counted, or (false) to be
  // told to come back. Slow senders of its own address whose time-outs ran
  // out together are replaced together, and their replacements may not be
  // closed until they too have stalled for the grace; a request that came
  // whole waits for that, up to the grace, rather than being turned away.
  // Connections that have sent nothing yet are not waited for: a client's
  // request follows its connect at once, and may still come.
  asio::awaitable<bool> AdmitWithin(const std::shared_ptr<Connection>& connection) {
    connection->header_seen = true;
    const auto until = std::chrono::steady_clock::now() + options.stall_grace;
    asio::steady_timer retry(connection->stream.get_executor());
    while (true) {
      const bool last_try = Closing() || std::chrono::steady_clock::now() >= until;
      if (Admit(connection, last_try)) co_return true;
      if (!connection->pending) co_return false;
      retry.expires_after(kAdmitRetry);
      co_await retry.async_wait(kNoThrow);
    }
  }

  // Under connections_mutex.
  void StopPending(Connection& connection) {
    if (!connection.pending) return;
    connection.pending = false;
    --pending_count;
    const auto it = pending_per_peer.find(connection.peer);
    if (it != pending_per_peer.end() && --it->second == 0) pending_per_peer.erase(it);
  }

  // What waits unread on a socket: nothing, part of a header, or a whole
  // one.
  enum class Unread { Nothing, Part, Header };
  static Unread UnreadOn(int descriptor) {
    std::array<char, 8192> peeked;
    const ssize_t got = ::recv(descriptor, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return Unread::Nothing;
    return std::string_view(peeked.data(), static_cast<std::size_t>(got)).find("\r\n\r\n") !=
                   std::string_view::npos
               ? Unread::Header
               : Unread::Part;
  }

  // Under connections_mutex.
  void DropPending() {
    const auto most =
        std::max_element(pending_per_peer.begin(), pending_per_peer.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most == pending_per_peer.end()) return;
    // Of those, one whose request is not on its way: one whose whole
    // header has come, read or not yet read, is a client that sent its
    // request at once, and goes last. Unread bytes alone are not enough:
    // on a loaded server a slow sender's half header waits unread too, and
    // would have a newcomer dropped in its place. A half header goes
    // first, before one that has sent nothing yet: a header comes in one
    // piece, and a client that has only just connected may be a moment
    // from sending it; under a storm of slow senders coming back as fast
    // as they are dropped, the pending ones turn over within tens of
    // milliseconds, and a newcomer that had not yet sent was dropped in
    // turn.
    const auto rank = [](const Connection& candidate) {
      if (candidate.header_seen.load()) return 2;
      const Unread unread = UnreadOn(candidate.descriptor);
      if (unread == Unread::Header) return 2;
      if (unread == Unread::Part || candidate.phase.load() == Phase::Reading) return 0;
      return 1;
    };
    std::shared_ptr<Connection> oldest;
    int oldest_rank = 3;
    for (const auto& candidate : connections) {
      if (!candidate->pending || candidate->peer != most->first) continue;
      const int candidate_rank = rank(*candidate);
      if (candidate_rank < oldest_rank ||
          (candidate_rank == oldest_rank &&
           candidate->idle_since.load() < oldest->idle_since.load())) {
        oldest = candidate;
        oldest_rank = candidate_rank;
      }
    }
    if (!oldest) return;
    StopPending(*oldest);
    asio::post(oldest->stream.get_executor(), [oldest] {
      beast::error_code ignored;
      oldest->stream.socket().cancel(ignored);
    });
  }

  // Under connections_mutex.
  std::size_t PeerCount(const asio::ip::address& peer) const {
    const auto it = per_peer.find(peer);
    return it == per_peer.end() ? 0 : it->second;
  }

  // Under connections_mutex. Closes a connection that is not being
  // answered to make room for one of `peer`, which holds `mine`: its own,
  // or one of a peer holding more than it and at least `least`; of the
  // peer holding most, the longest waiting. False when there is none.
  bool EvictIdle(const asio::ip::address& peer, std::size_t mine, std::size_t least) {
    while (true) {
      std::shared_ptr<Connection> chosen;
      std::size_t chosen_holds = 0;
      const std::int64_t stalled_before = NowMs() - options.stall_grace.count();
      for (const auto& candidate : connections) {
        if (!candidate->counted) continue;
        const std::size_t holds = PeerCount(candidate->peer);
        const bool own = candidate->peer == peer;
        if (!own && (holds <= mine || holds < least)) continue;
        if (!MayClose(*candidate, stalled_before, !own && holds > mine + 1)) continue;
        if (!chosen || holds > chosen_holds ||
            (holds == chosen_holds && candidate->idle_since.load() < chosen->idle_since.load())) {
          chosen = candidate;
          chosen_holds = holds;
        }
      }
      if (!chosen) return false;
      Phase was = chosen->phase.load();
      // It may have been answered meanwhile; then the next one is tried.
      if (!MayClose(*chosen, stalled_before, chosen->peer != peer && chosen_holds > mine + 1) ||
          !chosen->phase.compare_exchange_strong(was, Phase::Evicted)) {
        continue;
      }
      Uncount(*chosen);
      Note("closed a connection that waited, to make room for a new one");
      // One still writing its answer closes by itself when it is out.
      if (was != Phase::Finishing) {
        asio::post(chosen->stream.get_executor(), [chosen] {
          beast::error_code ignored;
          chosen->stream.socket().cancel(ignored);
        });
      }
      return true;
    }
  }

  // Idle ones and those about to idle may always be closed; one that has
  // not begun a request, or is still sending its header, only once it has
  // been at it for stall_grace (a client's request follows its connect at
  // once, and a header comes in one piece), or at once for a request from
  // a peer holding fewer by more than one (`fresh_too`): many addresses
  // that each hold a few cannot fill the cap with connections that send
  // nothing while another's request waits.
  static bool MayClose(const Connection& connection, std::int64_t stalled_before, bool fresh_too) {
    const Phase phase = connection.phase.load();
    if (phase == Phase::Idle || phase == Phase::Finishing) return true;
    return (phase == Phase::New || phase == Phase::Reading) &&
           (fresh_too || connection.stalled_from_ms.load() <= stalled_before);
  }

  // Under connections_mutex.
  void Uncount(Connection& connection) {
    StopPending(connection);
    if (connection.counted) {
      connection.counted = false;
      --counted_connections;
      const auto it = per_peer.find(connection.peer);
      if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    }
    StopCountingWaiting(connection);
  }

  // Under connections_mutex.
  void StopCountingWaiting(Connection& connection) {
    if (!connection.waiting) return;
    connection.waiting = false;
    connection.waiter.reset();
    --waiting_requests;
    const auto it = waiting_per_peer.find(connection.peer);
    if (it != waiting_per_peer.end() && --it->second == 0) waiting_per_peer.erase(it);
  }

  void Unregister(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    Uncount(*connection);
    connections.erase(connection);
  }

  // Under connections_mutex.
  std::size_t WaitingCount(const asio::ip::address& peer) const {
    const auto it = waiting_per_peer.find(peer);
    return it == waiting_per_peer.end() ? 0 : it->second;
  }

  // Under connections_mutex: ends the oldest waiting request of `peer`,
  // which stops counting at once; it answers (a long poll) or ends (a
  // stream) on its own thread.
  void EndOldestWaiting(const asio::ip::address& peer) {
    std::shared_ptr<Connection> oldest;
    for (const auto& candidate : connections) {
      if (!candidate->waiting || candidate->peer != peer) continue;
      if (!oldest || candidate->waiting_since < oldest->waiting_since) oldest = candidate;
    }
    if (!oldest) return;
    const std::shared_ptr<const Caller> waiter = oldest->waiter;
    StopCountingWaiting(*oldest);
    if (waiter) waiter->End();
  }

  // Under connections_mutex.
  void Count(Connection& connection) {
    connection.counted = true;
    ++counted_connections;
    ++per_peer[connection.peer];
  }

  // Moves a connection whose request will wait from the cap's count to the
  // waiting requests', making room as the header says; false: the request
  // gets the 503.
  bool BeginWaiting(const std::shared_ptr<Connection>& connection,
                    std::shared_ptr<const Caller> waiter) {
    std::lock_guard lock(connections_mutex);
    if (closing || !connection->counted) return false;
    const std::size_t mine = WaitingCount(connection->peer);
    if (mine >= options.max_waiting_requests_per_peer) {
      EndOldestWaiting(connection->peer);
    } else if (waiting_requests >= options.max_waiting_requests) {
      const auto most =
          std::max_element(waiting_per_peer.begin(), waiting_per_peer.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most == waiting_per_peer.end() || most->second <= mine + 1) return false;
      EndOldestWaiting(asio::ip::address(most->first));
    }
    // Off the cap's count, onto the waiting requests'.
    connection->counted = false;
    --counted_connections;
    if (const auto it = per_peer.find(connection->peer);
        it != per_peer.end() && --it->second == 0) {
      per_peer.erase(it);
    }
    connection->waiting = true;
    connection->waiting_since = waiting_order++;
    connection->waiter = std::move(waiter);
    ++waiting_requests;
    ++waiting_per_peer[connection->peer];
    return true;
  }

  // Back on the cap's count, for the requests that may follow on the
  // connection; over the cap for a moment at most, until the next
  // newcomer closes an idle one.
  void EndWaiting(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connections_mutex);
    StopCountingWaiting(*connection);
    if (!connection->counted) Count(*connection);
  }

  bool Closing() const { return closing.load(std::memory_order_acquire); }

  // ---- The session -----------------------------------------------------------

  // An answer to HEAD has the fields of the GET's, its Content-Length
  // among them, and no body.
  asio::awaitable<void> Write(beast::tcp_stream& stream, HttpResponse& response,
                              bool head_only = false) {
    response.prepare_payload();
    const std::string head = Head(response);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head),
        asio::buffer(response.body().data(), head_only ? 0 : response.body().size())};
    stream.expires_after(options.write_timeout);
    const auto [error, bytes] = co_await asio::async_write(stream, buffers, kNoThrow);
    if (error && !platform::IsExpectedEnding(error)) Note("write: " + error.message());
  }

  // Reads requests and answers them in order until the client is done,
  // times out, sends something that cannot be read, or the server stops.
  asio::awaitable<void> Session(std::shared_ptr<Connection> connection) {
    beast::tcp_stream& stream = connection->stream;
    // The parser holds to its header limit, but not on a chunk's size line
    // or the trailer: it keeps them in the buffer until their line ends.
    // Bounding the buffer bounds those too, which otherwise grew by all a
    // client sent until the read time-out.
    beast::flat_buffer buffer(options.header_limit + kReadSize);
    const std::string peer = connection->peer.to_string();
    // A pending connection has the grace to send its header, and no more;
    // then it is told to come back. (The stream's own time-out would close
    // the socket before it could be told.)
    const bool pending = connection->was_pending;
    asio::steady_timer grace(stream.get_executor());
    auto header_in = std::make_shared<bool>(false);
    if (pending) {
      grace.expires_after(options.stall_grace);
      grace.async_wait([connection, header_in](const boost::system::error_code& error) {
        // A header that came in time but waits for a loaded loop to read
        // it is a client that sent its request at once.
        if (error || *header_in || connection->header_seen.load() ||
            UnreadOn(connection->descriptor) == Unread::Header) {
          return;
        }
        beast::error_code ignored;
        connection->stream.socket().cancel(ignored);
      });
    }
    bool first = true;
    while (!Closing()) {
      // Before a request the connection may wait: a new one briefly, a
      // kept-alive one longer, and then it may be closed to make room.
      // The read time-out only starts with the first byte, so a slow
      // sender cannot stretch it.
      if (buffer.size() == 0) {
        if (!first) {
          connection->stalled_from_ms = NowMs();
          Phase finishing = Phase::Finishing;
          if (!connection->phase.compare_exchange_strong(finishing, Phase::Idle)) {
            if (finishing == Phase::Evicted) break;  // its answer was the last
            connection->idle_since = idle_order.fetch_add(1, std::memory_order_relaxed);
            connection->phase = Phase::Idle;
          }
        }
        stream.expires_after(first ? options.first_request_timeout : options.idle_timeout);
        const auto [error, bytes] =
            co_await stream.async_read_some(buffer.prepare(kReadSize), kNoThrow);
        if (error) {
          if (first && pending && error == asio::error::operation_aborted) {
            co_await TooMany(connection, false);
          }
          break;
        }
        buffer.commit(bytes);
        if (first && pending) {
          const std::string_view in(static_cast<const char*>(buffer.data().data()), buffer.size());
          if (in.find("\r\n\r\n") != std::string_view::npos) connection->header_seen = true;
        }
      }
      // Its header on its way: it may still be closed to make room if it
      // stalls.
      connection->stalled_from_ms = NowMs();
      Phase waiting = connection->phase.load();
      if (waiting == Phase::Evicted ||
          !connection->phase.compare_exchange_strong(waiting, Phase::Reading)) {
        break;  // closed to make room, just as the next request came
      }
      // A fresh parser per request, so that the limits hold for each one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);
      const bool admitting = first && pending;
      stream.expires_after(std::min(options.header_timeout, options.read_timeout));
      first = false;
      auto [error, bytes] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
      if (admitting) {
        *header_in = true;
        grace.cancel();
      }
      if (admitting && error == asio::error::operation_aborted) {
        co_await TooMany(connection, false);
        break;
      }
      if (admitting && !error && !co_await AdmitWithin(connection)) {
        Note("refused a connection from " + peer + ": at the cap of " +
             std::to_string(options.max_connections) + ", its share of " +
             std::to_string(PeerShare()) + " or the reserve, with none to close");
        co_await TooMany(connection, false);
        break;
      }
      Phase reading = Phase::Reading;
      if (!error && !connection->phase.compare_exchange_strong(reading, Phase::Busy)) break;
      if (!error && !parser.is_done()) {
        stream.expires_after(options.read_timeout);
        std::tie(error, bytes) = co_await http::async_read(stream, buffer, parser, kNoThrow);
      }
      if (error) {
        if (platform::IsUnreadableRequest(error)) {
          // The stream cannot be resynchronised after bytes that are not
          // HTTP: answer, then close.
          co_await Refuse(stream, error);
        } else if (!platform::IsExpectedEnding(error) && error != http::error::partial_message) {
          Note("read: " + error.message());
        }
        break;
      }
      const HttpRequest request = parser.release();
      if (platform::HasBodyOfUnknownLength(request)) {
        // Read as having no body, its body would be taken for the next
        // request: one that a proxy in front may not have seen as one.
        co_await Refuse(stream, http::error::bad_transfer_encoding);
        break;
      }
      const RequestHandler::Lasting lasting = handler.HowLong(request);
      auto caller = std::make_shared<Caller>(peer);
      if (lasting != RequestHandler::Lasting::Brief && !BeginWaiting(connection, caller)) {
        Note("refused a waiting request from " + peer + ": at the cap of " +
             std::to_string(options.max_waiting_requests) + " or its share of " +
             std::to_string(options.max_waiting_requests_per_peer));
        co_await TooMany(connection, false);
        break;
      }
      // A command from a client that has gone must not run after it, and
      // a long poll or a stream must not hold its room after it: their
      // connections are watched while they wait. A GET that is answered
      // at once only reads, and needs no watching.
      const bool watched =
          buffer.size() == 0 &&
          (lasting != RequestHandler::Lasting::Brief ||
           (request.method() != http::verb::get && request.method() != http::verb::head));
      if (watched) {
        asio::co_spawn(
            stream.get_executor(),
            WatchForHangUp(connection, caller, lasting == RequestHandler::Lasting::Brief),
            asio::detached);
      }
      if (lasting == RequestHandler::Lasting::EventStream) {
        co_await Events(*connection, request, *caller);
        break;
      }
      connection->answering = true;
      HttpResponse response = co_await handler.Handle(request, caller);
      if (watched) {
        beast::error_code ignored;
        stream.socket().cancel(ignored);
      }
      if (lasting != RequestHandler::Lasting::Brief) EndWaiting(connection);
      response.version(request.version());
      response.keep_alive(request.keep_alive() && !Closing());
      if (response.keep_alive() && buffer.size() == 0) {
        connection->idle_since = idle_order.fetch_add(1, std::memory_order_relaxed);
        connection->phase = Phase::Finishing;
      }
      co_await Write(stream, response, request.method() == http::verb::head);
      connection->answering = false;
      if (!response.keep_alive()) break;
    }
    // Out of the set first: another thread's look at a pending
    // connection's descriptor (DropPending) must never meet it closed, or
    // taken again by the next accept.
    Unregister(connection);
    platform::CloseNow(stream);
  }

  // A panel's event stream: the panel's shared readings, with their age,
  // every event_interval until the client goes, the stream is ended to
  // make room, or the server stops. What it sends costs the controller
  // nothing more than the panel's readings already do.
  asio::awaitable<void> Events(Connection& connection, const HttpRequest& request,
                               const Caller& caller) {
    beast::tcp_stream& stream = connection.stream;
    auto opened = handler.OpenEvents(request);
    if (auto* refused = std::get_if<HttpResponse>(&opened)) {
      refused->version(request.version());
      refused->keep_alive(false);
      co_await Write(stream, *refused);
      co_return;
    }
    MountPanel& panel = *std::get<MountPanel*>(opened);
    HttpResponse head = RequestHandler::EventStreamHead();
    head.version(request.version());
    // A browser that loses the stream asks again after this long.
    std::string text = Head(head) + "retry: 1000\n\n";
    auto timer = std::make_shared<asio::steady_timer>(stream.get_executor());
    caller.OnEnd([timer] {
      asio::post(timer->get_executor(),
                 [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
    while (!caller.Ended() && !Closing()) {
      const boost::json::object state = co_await panel.State();
      if (caller.Ended() || Closing()) break;
      text += "data: " + boost::json::serialize(state) + "\n\n";
      stream.expires_after(options.write_timeout);
      const auto [error, bytes] = co_await asio::async_write(stream, asio::buffer(text), kNoThrow);
      if (error) break;
      text.clear();
      timer->expires_after(options.event_interval);
      // Cut short (the end of the stream) or not, the loop looks again.
      co_await timer->async_wait(kNoThrow);
    }
  }

  // Answers a request that cannot be read and closes, letting the client
  // see the answer first.
  asio::awaitable<void> Refuse(beast::tcp_stream& stream, const beast::error_code& error) {
    Note("read: " + error.message());
    HttpResponse response =
        TextResponse(platform::StatusForUnreadableRequest(error), error.message() + "\n");
    response.keep_alive(false);
    co_await Write(stream, response);
    co_await platform::LingeringClose(stream, std::min(options.read_timeout, kMostLingerTime),
                                      kMostLingerBytes);
  }

  // Waits until the client sends more or hangs up, without reading; a
  // hang-up (nothing more to come) is told to the call.
  asio::awaitable<void> WatchForHangUp(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<Caller> caller, bool noted) {
    tcp::socket& socket = connection->stream.socket();
    const auto [error] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (error) co_return;  // the answer came first
    char next = 0;
    beast::error_code ended;
    const std::size_t waiting =
        socket.receive(asio::buffer(&next, 1), tcp::socket::message_peek, ended);
    if (waiting == 0 || ended) {
      caller->HangUp();
      if (noted) Note("a client hung up while its call waited");
    }
  }

  asio::awaitable<void> TooMany(std::shared_ptr<Connection> connection, bool unregister = true) {
    HttpResponse response =
        TextResponse(http::status::service_unavailable, "Too many connections; try again later\n");
    response.set(http::field::retry_after, "1");
    response.keep_alive(false);
    co_await Write(connection->stream, response);
    if (!unregister) co_return;
    Unregister(connection);
    platform::CloseNow(connection->stream);
  }

  // ---- The listener ----------------------------------------------------------

  // Accepts connections and gives each a session of its own on the next
  // loop, or the 503 when the cap is reached.
  asio::awaitable<void> Accept() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(NextContext(), kNoThrow);
      if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
      if (error) {
        Note("accept: " + error.message());
        co_await platform::PauseAfterAcceptError(acceptor);
        continue;
      }
      // Answers are one small write each; holding it back to coalesce only
      // adds latency.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      beast::error_code no_peer;
      const tcp::endpoint peer = socket.remote_endpoint(no_peer);
      if (no_peer) continue;  // gone already
      auto connection = std::make_shared<Connection>(std::move(socket), peer.address());
      const Admission admission = Register(connection);
      if (admission == Admission::Closing) co_return;
      connection->was_pending = admission == Admission::Pending;
      auto self = shared_from_this();
      asio::co_spawn(connection->stream.get_executor(), Session(connection),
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

  ServerOptions options;
  CallGate gate;
  RequestHandler handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next_context{0};
  tcp::acceptor acceptor;
  std::unique_ptr<DiscoveryResponder> discovery;
  std::vector<std::thread> threads;
  std::uint16_t http_port = 0;
  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;
  // Those counted against the cap, in all and per peer address.
  std::size_t counted_connections = 0;
  std::map<asio::ip::address, std::size_t> per_peer;
  // The long polls and streams, counted apart, in all and per peer.
  std::size_t waiting_requests = 0;
  // Those waiting for their header before they may be counted.
  std::size_t pending_count = 0;
  std::map<asio::ip::address, std::size_t> pending_per_peer;
  std::map<asio::ip::address, std::size_t> waiting_per_peer;
  std::uint64_t waiting_order = 0;
  std::atomic<std::uint64_t> idle_order{0};
  // Set under connections_mutex, so that no connection registers after;
  // read without it by the sessions.
  std::atomic<bool> closing{false};
  bool started = false;
  bool stopped = false;
};

Server::Server(ServerOptions options, platform::Apartment& apartment,
               std::vector<ServedDevice> devices)
    : impl_(std::make_shared<Impl>(std::move(options), apartment, std::move(devices))) {}

Server::Server(ServerOptions options, platform::Apartment& apartment, TelescopeDevice& device)
    : Server(WithoutPages(options), apartment,
             std::vector<ServedDevice>{{&device, options.setup_pages}}) {}

Server::~Server() {
  Stop();
}

void Server::Start() {
  Impl& impl = *impl_;
  if (impl.started) throw std::logic_error("the Alpaca server was started already");

  const tcp::endpoint endpoint{asio::ip::make_address(impl.options.address), impl.options.port};
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(asio::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen(asio::socket_base::max_listen_connections);
  impl.http_port = impl.acceptor.local_endpoint().port();

  std::uint16_t discovery_port = 0;
  if (impl.options.discovery) {
    DiscoveryOptions discovery = *impl.options.discovery;
    discovery.local_only = IsLoopback(impl.options.address);
    impl.discovery = std::make_unique<DiscoveryResponder>(
        *impl.contexts.front(), discovery, impl.http_port,
        [weak = std::weak_ptr<Impl>(impl_)](std::string_view line) {
          if (auto self = weak.lock()) self->Note(line);
        });
    impl.discovery->Start();
    discovery_port = impl.discovery->ipv4_port();
  }
  impl.handler.SetPorts(impl.http_port, discovery_port);

  impl.started = true;
  asio::co_spawn(impl.acceptor.get_executor(), impl.Accept(), asio::detached);
  for (const auto& context : impl.contexts) {
    impl.threads.emplace_back([&impl, &io = *context] {
      // So that `top -H` and a debugger tell the HTTP threads apart.
      ::pthread_setname_np(::pthread_self(), "alpaca-http");
      CallGate::ThreadBatch batch(impl.gate, io);
      io.run();
    });
  }
}

// Shutdown: no new connections, every idle one closed; a connection whose
// request is being answered gets its answer (the call's result, or the
// device's "stopping" once the driver has been told) and is closed after
// it. The threads run on until the last session has ended and the last
// call handed to the apartment has come back, and are joined.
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
      // Long polls answer now, streams end.
      if (connection->waiter) connection->waiter->End();
      asio::post(connection->stream.get_executor(), [connection] {
        if (connection->answering) return;
        beast::error_code ignored;
        connection->stream.socket().cancel(ignored);
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }
  impl.work.clear();
  for (std::thread& thread : impl.threads) thread.join();
  impl.threads.clear();
  impl.gate.WaitForCallsInFlight();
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

Server::Held Server::held() const {
  std::lock_guard lock(impl_->connections_mutex);
  return {impl_->counted_connections, impl_->waiting_requests};
}

std::string Server::base_url() const {
  const std::string& address = impl_->options.address;
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port());
}

}  // namespace torvik::alpaca
