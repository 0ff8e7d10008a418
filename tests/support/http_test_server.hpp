// A small HTTP server on loopback for tests and benchmarks of HTTP clients:
// binds an ephemeral port, answers each request as the test says (a page,
// a hang, a closed connection), records what it was asked and on which
// connection, and stops and joins its thread when it goes out of scope.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvik::testing {

class HttpTestServer {
 public:
  enum class Action { Respond, Hang, Close };
  struct Reply {
    Action action = Action::Respond;
    unsigned status = 200;
    std::string body = "<html><!--OK--></html>";
  };
  struct Request {
    std::string method;
    std::string target;
    std::size_t connection = 0;  // which one it came on: 1 for the first accepted
  };
  using Script = std::function<Reply(const Request&)>;

  explicit HttpTestServer(Script script = {})
      : script_(std::move(script)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void SetScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted so far.
  std::size_t connections() const { return accepted_; }
  // Connections the client closed before sending anything.
  std::size_t closed_unused() const { return closed_unused_; }
  // Closes every connection that has not sent a request yet, as a server
  // that lets idle connections go; returns once they are closed.
  void CloseIdleConnections() {
    std::promise<void> done;
    boost::asio::post(io_, [this, &done] {
      for (const auto& weak : sessions_) {
        if (auto session = weak.lock(); session && !session->asked) {
          boost::system::error_code ignored;
          session->socket.shutdown(tcp::socket::shutdown_both, ignored);
          session->socket.close(ignored);
        }
      }
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Session : std::enable_shared_from_this<Session> {
    Session(HttpTestServer& s, tcp::socket sock, std::size_t number)
        : server(s), socket(std::move(sock)), connection(number) {}
    void Read() {
      request = {};
      boost::beast::http::async_read(
          socket, buffer, request,
          [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
            self->OnRead(ec);
          });
    }
    void OnRead(boost::beast::error_code ec) {
      if (ec) {
        if (!asked && ec == boost::beast::http::error::end_of_stream) ++server.closed_unused_;
        return;
      }
      asked = true;
      Request seen{std::string(request.method_string()), std::string(request.target()), connection};
      Reply reply;
      {
        std::lock_guard lock(server.mutex_);
        server.requests_.push_back(seen);
        if (server.script_) reply = server.script_(seen);
      }
      if (reply.action == Action::Close) return;  // the socket closes with the session
      if (reply.action == Action::Hang) {
        server.hung_.push_back(shared_from_this());
        return;
      }
      auto response =
          std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>(
              static_cast<boost::beast::http::status>(reply.status), 11);
      response->set(boost::beast::http::field::content_type, "text/html");
      response->body() = reply.body;
      response->keep_alive(request.keep_alive());
      response->prepare_payload();
      boost::beast::http::async_write(
          socket, *response,
          [self = shared_from_this(), response](boost::beast::error_code wec, std::size_t) {
            if (!wec && response->keep_alive()) self->Read();
          });
    }

    HttpTestServer& server;
    tcp::socket socket;
    std::size_t connection;
    bool asked = false;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::empty_body> request;
  };

  void Accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(*this, std::move(socket), ++accepted_);
      sessions_.push_back(session);
      session->Read();
      Accept();
    });
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_unused_{0};
  boost::asio::io_context io_;
  std::vector<std::weak_ptr<Session>> sessions_;  // the server's thread only
  // Held open until the server stops; declared after io_ so that they go
  // before the context their sockets belong to.
  std::vector<std::shared_ptr<Session>> hung_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace torvik::testing
