// The call gate: how work for the driver gets from the HTTP threads to the
// driver's apartment and its result back, without an HTTP thread ever
// waiting for the driver. A coroutine awaits Call(task); the task joins
// the apartment's line with the next ServerTransactionID, runs there in
// its turn, and its result resumes the coroutine on the coroutine's own
// executor.
//
//   CallGate gate(apartment);
//   ... in a coroutine on an HTTP thread:
//   std::function<DeviceAnswer(std::uint32_t)> task = [&](std::uint32_t id) {
//     return device.Call(route, args);
//   };
//   DeviceAnswer answer = co_await gate.Call<DeviceAnswer>(std::move(task));
//   ... when the server stops, after its threads have ended:
//   gate.WaitForCallsInFlight();
//
// The task is a named object, not a lambda written inside the co_await:
// GCC 12 destroys such a lambda temporary twice, and a capture that owns
// memory is then freed twice.
//
// The line keeps its order: calls start in the order they were handed
// over, each in its own fiber on the apartment, and since the transaction
// numbers are given out in that order too, an answer's ServerTransactionID
// tells its place in the line. A call that waits for the mount gives the
// apartment to the calls behind it, so those may finish before it; the
// requests they send to the controller keep the order they were issued in.
// The calls one HTTP thread makes in one turn of its loop go over
// together, so that a burst of requests wakes the apartment once.
//
// A call may name its Caller, which the session tells when the client
// hangs up: a call whose client has gone before its turn came is dropped
// (and logged), so that clients that give up and retry do not leave a
// pile of stale slews behind them. A call already started runs on, but a
// motion command of its that is still waiting for the link is dropped.
#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/apartment.hpp"

namespace torvik::alpaca {

// The client a call is made for, as far as the gate needs to know it, and
// the end of a request that waits long for it (a long poll, an event
// stream): the wait ends early when the client hangs up, or when the
// server needs its room or stops.
class Caller {
 public:
  // The peer's address as text; empty where no socket is behind the call.
  explicit Caller(std::string peer = {}) : peer_(std::move(peer)) {}

  const std::string& peer() const { return peer_; }

  // From the session's thread; read on the apartment.
  void HangUp() {
    hung_up_.store(true, std::memory_order_release);
    End();
  }
  bool HungUp() const { return hung_up_.load(std::memory_order_acquire); }

  // From any thread. The wait's own end runs here (once), so it must
  // only post to the waiter's executor.
  void End() const {
    std::function<void()> end;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      end = std::move(on_end_);
    }
    if (end) end();
  }
  bool Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // What ends the wait; run at once when it has ended already.
  void OnEnd(std::function<void()> end) const {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        on_end_ = std::move(end);
        return;
      }
    }
    end();
  }

 private:
  const std::string peer_;
  std::atomic<bool> hung_up_{false};
  mutable std::mutex mutex_;
  mutable bool ended_ = false;
  mutable std::function<void()> on_end_;
};

class CallGate {
  struct Queued;

 public:
  // `log` hears of the calls dropped, on the apartment thread.
  explicit CallGate(platform::Apartment& apartment,
                    std::function<void(std::string_view line)> log = {});
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  platform::Apartment& apartment() { return apartment_; }

  // Runs `task` on the apartment, given the call's ServerTransactionID,
  // and resumes the awaiting coroutine with its result on the coroutine's
  // executor, which the call keeps busy until then. The task must not
  // throw: what it answers is the call's answer. When `caller` has hung
  // up by the call's turn, the task is not run and the coroutine resumes
  // with T{}, which there is no one to answer with.
  template <class T>
  boost::asio::awaitable<T> Call(std::function<T(std::uint32_t id)> task,
                                 std::shared_ptr<const Caller> caller = nullptr);

  // A ServerTransactionID for an answer that does not go to the apartment
  // (the management API): never 0, which means "none" to a client.
  std::uint32_t NextTransactionId();

  // While one of these lives on an HTTP thread that runs `io`, the calls
  // that thread's coroutines make go to the apartment together at the end
  // of each turn of the loop. Without one, each call goes at once.
  class ThreadBatch {
   public:
    ThreadBatch(CallGate& gate, boost::asio::io_context& io);
    ThreadBatch(const ThreadBatch&) = delete;
    ThreadBatch& operator=(const ThreadBatch&) = delete;
    ~ThreadBatch();

   private:
    friend class CallGate;
    CallGate& gate_;
    boost::asio::io_context& io_;
    std::vector<Queued> jobs_;
    ThreadBatch* outer_;
  };

  // Blocks until every call handed over has posted its result back, after
  // which the executors the results went to may go; the apartment must
  // still be running.
  void WaitForCallsInFlight();

 private:
  using Job = std::function<void(std::uint32_t id)>;

  // Keeps the awaiting coroutine's executor busy while its call is away,
  // so that an HTTP thread cannot run out of work (and the server cannot
  // finish stopping) before every answer has come back.
  template <class Handler, class T>
  struct Pending {
    explicit Pending(Handler h)
        : handler(std::move(h)),
          guard(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> guard;

    static void Complete(const std::shared_ptr<Pending>& self, T value) {
      auto executor = self->guard.get_executor();
      boost::asio::post(executor, [self, value = std::move(value)]() mutable {
        auto guard = std::move(self->guard);
        std::move(self->handler)(std::move(value));
      });
    }
  };

  struct Queued {
    Job job;
    std::shared_ptr<const Caller> caller;
  };

  void BeginCall();
  void EndCall();
  void Enqueue(Queued job);
  void Hand(std::vector<Queued> jobs);
  void NoteDropped(std::uint32_t id) const;

  platform::Apartment& apartment_;
  std::function<void(std::string_view line)> log_;
  std::atomic<std::uint32_t> next_transaction_id_{1};

  // Keeps the numbers in the order of the apartment's line.
  std::mutex line_mutex_;

  std::mutex in_flight_mutex_;
  std::condition_variable in_flight_done_;
  std::size_t in_flight_ = 0;
};

template <class T>
boost::asio::awaitable<T> CallGate::Call(std::function<T(std::uint32_t id)> task,
                                         std::shared_ptr<const Caller> caller) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [this, task = std::move(task), caller = std::move(caller)](auto handler) mutable {
        using State = Pending<decltype(handler), T>;
        auto state = std::make_shared<State>(std::move(handler));
        BeginCall();
        Enqueue({[this, state, task = std::move(task), caller](std::uint32_t id) {
                   if (caller && caller->HungUp()) {
                     NoteDropped(id);
                     State::Complete(state, T{});
                   } else {
                     T answer = task(id);
                     // What the call changed is published before its
                     // answer leaves, for the answers given off the
                     // apartment.
                     apartment_.TellRunObservers();
                     State::Complete(state, std::move(answer));
                   }
                   // Posting the result touches the executor until it returns, and
                   // the result may be handled, and the server stopped, before
                   // then: WaitForCallsInFlight waits for this too.
                   EndCall();
                 },
                 caller});
      },
      boost::asio::use_awaitable);
}

}  // namespace torvik::alpaca
