// The loopback form host: a server of the setup page alone, laid out like
// the Alpaca server (helpers, the session, the listener, the host), but
// with one connection's worth of needs: a single browser on this computer.
#include "alpaca/form_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <list>
#include <map>
#include <memory>
#include <thread>

#include "alpaca/pages.hpp"
#include "alpaca/setup_pages.hpp"
#include "alpaca/web_assets.hpp"
#include "platform/apartment.hpp"
#include "platform/http_server_support.hpp"
#include "platform/user_interface.hpp"

namespace torvik::alpaca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::kNoThrow;

namespace {

constexpr std::string_view kAssetPrefix = "/assets/";
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr std::chrono::seconds kReadTimeout{10};
constexpr std::chrono::minutes kKeepAlive{2};
constexpr std::uint32_t kOpenTimer = 1;
constexpr std::uint32_t kIdleTimer = 2;

HttpResponse Response(http::status status, std::string_view type, std::string body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("Content-Security-Policy", std::string(kPagePolicy));
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  return response;
}

// The session made by the dialog pages is the caller's own dialog, which
// outlives every page: the pages only borrow it.
class BorrowedSession final : public platform::FormSession {
 public:
  explicit BorrowedSession(platform::FormSession& session) : session_(session) {}
  std::string Caption() const override { return session_.Caption(); }
  platform::FormSnapshot Load() override { return session_.Load(); }
  platform::FormSnapshot Act(std::string_view action, std::string_view control,
                             const platform::FormEdits& edits,
                             std::optional<platform::MsgBoxResult> answer) override {
    return session_.Act(action, control, edits, answer);
  }
  void Close() override { session_.Close(); }
  bool closed() const override { return session_.closed(); }

 private:
  platform::FormSession& session_;
};

// What the apartment side and the HTTP thread share. The apartment owns
// everything but the tokens (SetupDialogPages keeps those under a lock);
// the HTTP thread reads only the fixed texts.
struct DialogState {
  DialogState(platform::Apartment& apartment_in, platform::FormSession& session_in)
      : apartment(apartment_in),
        session(&session_in),
        caption(session_in.Caption()),
        pages(SetupPageOptions{.make_session = [this]() -> std::unique_ptr<platform::FormSession> {
          return std::make_unique<BorrowedSession>(*session);
        }}) {}

  platform::Apartment& apartment;
  platform::FormSession* session;  // null once RunModal has returned
  const std::string caption;
  SetupDialogPages pages;
  bool loaded = false;
  std::function<void()> touch;  // re-arms the idle limit
  std::optional<std::string> failure;
  bool server_done = false;
};

// Runs `work` on the apartment and resumes the awaiting coroutine with its
// answer on the coroutine's own executor, which it keeps busy till then.
asio::awaitable<json::value> OnApartment(platform::Apartment& apartment,
                                         std::function<json::value()> work) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(json::value)>(
      [&apartment, executor](auto handler, std::function<json::value()> job) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto guard = asio::make_work_guard(executor);
        apartment.Post([shared, job = std::move(job), executor, guard]() mutable {
          json::value answer = job();
          asio::post(executor, [shared, answer = std::move(answer)]() mutable {
            std::move (*shared)(std::move(answer));
          });
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(work));
}

// ---- The server of the page ----------------------------------------------------

class PageServer {
 public:
  PageServer(std::shared_ptr<DialogState> state, const std::filesystem::path& web_root,
             std::size_t device_number)
      : state_(std::move(state)),
        page_path_(SetupPagePath(device_number)),
        action_path_(page_path_ + "/action"),
        // The dialog's page alone needs only these.
        assets_(web_root,
                {
                    {"setup.css", "text/css; charset=utf-8"},
                    {"setup.js", "text/javascript; charset=utf-8"},
                    {"favicon.svg", "image/svg+xml"},
                    {"ascom.svg", "image/svg+xml"},
                }),
        acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Listen(), asio::detached);
    thread_ = std::thread([this] {
      io_.run();
      // Told on the apartment, which the host pumps until it hears it.
      state_->apartment.Post([state = state_] { state->server_done = true; });
    });
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer() { Stop(); }

  std::string PageUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + page_path_; }

  // On the apartment: closes the listener and the connections, then pumps
  // until the thread has no work left, answers on their way to the
  // apartment included, and joins it.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto* stream : streams_) platform::CloseNow(*stream);
    });
    while (!state_->server_done) state_->apartment.WaitForEvents();
    thread_.join();
  }

 private:
  asio::awaitable<void> Listen() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (error) {
        co_await platform::PauseAfterAcceptError(acceptor_);
        continue;
      }
      asio::co_spawn(io_, Serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(beast::tcp_stream stream) {
    streams_.push_back(&stream);
    const auto listed = std::prev(streams_.end());
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser.body_limit(kBodyLimit);
      // A browser keeps its connection open between the user's actions.
      stream.expires_after(kKeepAlive);
      auto [read_error, bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (read_error) break;
      const HttpRequest request = parser.release();
      HttpResponse response = co_await Handle(request);
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      stream.expires_after(kReadTimeout);
      auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
      if (write_error || !response.keep_alive()) break;
    }
    streams_.erase(listed);
    platform::CloseNow(stream);
  }

  // Only this computer's browser, by the names it knows this server by: a
  // page of another site that has its name resolve to 127.0.0.1 sends its
  // own name as Host and is refused before it can read a page's token.
  bool OwnHost(const HttpRequest& request) const {
    const std::string port = ":" + std::to_string(port_);
    const auto host = request[http::field::host];
    return host == "127.0.0.1" + port || host == "localhost" + port;
  }

  asio::awaitable<HttpResponse> Handle(const HttpRequest& request) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (!OwnHost(request)) {
      co_return Response(http::status::misdirected_request, "text/plain; charset=utf-8",
                         "This server answers to 127.0.0.1 only.\n");
    }
    if (request.method() == http::verb::get && path == page_path_) {
      co_return Response(
          http::status::ok, "text/html; charset=utf-8",
          SetupPageHtml(state_->pages.IssueToken(), state_->caption, SetupPageKind::InProcess));
    }
    if (request.method() == http::verb::get && path.starts_with(kAssetPrefix)) {
      if (const WebAssets::File* file = assets_.Find(path.substr(kAssetPrefix.size())))
        co_return Response(http::status::ok, file->content_type, file->body);
    }
    if (request.method() == http::verb::get && path == "/") {
      HttpResponse response = Response(http::status::found, "text/plain; charset=utf-8", "");
      response.set(http::field::location, page_path_);
      co_return response;
    }
    if (path != action_path_) {
      co_return Response(http::status::not_found, "text/plain; charset=utf-8", "No such page\n");
    }
    boost::system::error_code parse_error;
    const json::value body = json::parse(request.body(), parse_error);
    const bool from_page = request.method() == http::verb::post && SameOrigin(request) &&
                           !parse_error && body.is_object() && body.as_object().contains("token") &&
                           body.at("token").is_string() &&
                           state_->pages.KnowsToken(body.at("token").as_string());
    if (!from_page) {
      co_return Response(http::status::forbidden, "text/plain; charset=utf-8",
                         "Changes through this page must come from this page.\n");
    }
    std::function<json::value()> work = [state = state_, body]() -> json::value {
      return Act(*state, body);
    };
    const json::value answer = co_await OnApartment(state_->apartment, std::move(work));
    if (const auto* error = answer.as_object().if_contains("error")) {
      co_return Response(http::status::internal_server_error, "text/plain; charset=utf-8",
                         std::string(error->as_string()) + "\n");
    }
    co_return Response(http::status::ok, "application/json", json::serialize(answer));
  }

  // On the apartment.
  static json::value Act(DialogState& state, const json::value& body) {
    if (state.session == nullptr || state.session->closed()) {
      return json::object{{"closed", true}};
    }
    if (!state.loaded) {
      state.loaded = true;
      state.apartment.KillTimer(&state, kOpenTimer);
    }
    try {
      json::value answer = state.pages.Act(body);
      if (state.touch) state.touch();
      return answer;
    } catch (const std::exception& error) {
      return json::object{{"error", error.what()}};
    }
  }

  std::shared_ptr<DialogState> state_;
  const std::string page_path_;
  const std::string action_path_;
  WebAssets assets_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::list<beast::tcp_stream*> streams_;  // the HTTP thread's only
  std::thread thread_;
};

std::string Seconds(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return seconds >= 60 && seconds % 60 == 0 ? std::to_string(seconds / 60) + " min"
                                            : std::to_string(seconds) + " s";
}

}  // namespace

void LoopbackFormHost::RunModal(platform::FormSession& session) {
  platform::Apartment& apartment = platform::Apartment::Current();
  auto state = std::make_shared<DialogState>(apartment, session);
  PageServer server(state, options_.web_root, options_.device_number);
  const std::string url = server.PageUrl();
  // Whatever ends the dialog, the pages may no longer reach the session.
  struct Forget {
    DialogState& state;
    ~Forget() {
      state.apartment.KillTimer(&state, kOpenTimer);
      state.apartment.KillTimer(&state, kIdleTimer);
      state.session = nullptr;
      state.touch = {};
    }
  } forget{*state};

  apartment.SetTimer(state.get(), kOpenTimer, options_.open_limit.count(), [&] {
    apartment.KillTimer(state.get(), kOpenTimer);
    state->failure = "No browser opened the setup page at " + url + " within " +
                     Seconds(options_.open_limit) + ".";
  });
  // Each answer to the page re-arms the idle timer: the apartment's SetTimer
  // restarts an identifier.
  state->touch = [&] {
    apartment.SetTimer(state.get(), kIdleTimer, options_.idle_limit.count(), [&] {
      apartment.KillTimer(state.get(), kIdleTimer);
      session.Close();
      state->failure = "The setup page at " + url + " went unanswered for " +
                       Seconds(options_.idle_limit) + "; the dialog was closed, nothing applied.";
    });
  };
  state->touch();
  if (options_.on_serving) options_.on_serving(url);
  try {
    platform::CurrentUserInterface().ShellOpen(url);
  } catch (const std::exception& error) {
    throw platform::FormHostError("The setup page at " + url + " cannot be shown: " + error.what());
  }
  while (!session.closed() && !state->failure) apartment.WaitForEvents();
  if (state->failure) throw platform::FormHostError(*state->failure);
}

std::filesystem::path InstalledWebRoot() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path().parent_path() / "share" / "torvik" / "www";
}

}  // namespace torvik::alpaca
