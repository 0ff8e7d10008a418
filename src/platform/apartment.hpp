// The apartment: the one event loop of a process on which every driver
// member runs. It stands where a Windows thread's message loop stands for a
// COM driver: transfer events, timers and calls handed over from other
// threads are all events of this loop, and a driver member that waits for
// the controller does so by pumping it, so events run nested inside the
// member, exactly as they would inside a message loop.
//
// Waiting costs no CPU: WaitForEvents sleeps in the loop until something
// happens. Timers follow SetTimer/KillTimer: an identifier per owner, a
// period, re-arming an identifier restarts it, and a callback runs only
// while someone pumps.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.hpp"

namespace torvik::platform {

class Apartment {
 public:
  using Callback = std::function<void()>;

  explicit Apartment(Clock& clock = SystemClock::Instance());
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment();

  // The process's apartment. A test may install its own with ScopedApartment.
  static Apartment& Current();

  boost::asio::io_context& io() { return io_; }
  Clock& clock() { return clock_; }

  // Hands work to the apartment; callable from any thread. Posted work is
  // an event: it runs wherever the loop is pumped, nested waits included.
  void Post(Callback work);
  // Hands a client's call to the apartment; callable from any thread. Calls
  // start one at a time in the order they arrive, from Run() and
  // DispatchCalls(), and from LetCallsIn() at the waits that allow it.
  void PostCall(Callback call);
  // Runs the calls that are waiting; returns how many ran.
  std::size_t DispatchCalls();

  // How deep calls may run inside other calls' waits. Each nested call
  // holds the stack of the call it runs in until it returns, so the bound
  // keeps a pile of waiting clients from stretching the outer call's
  // return without end; a call beyond it waits for the pile to unwind.
  static constexpr std::size_t kMaxCallDepth = 4;
  // From a wait that lets other clients in (a request to the controller,
  // a slew's or a pulse's wait): runs the calls that were waiting when it
  // was called, in their order, unless kMaxCallDepth calls are already
  // running. Returns how many ran. The caller re-checks what it waits for
  // after each pass; a nested call must leave the state it found in a form
  // the outer call can go on from, which the request cycle's per-request
  // replies ensure for the link.
  std::size_t LetCallsIn();
  // Calls running now, nested ones included.
  std::size_t CallDepth() const { return call_depth_; }

  // The message pump: runs every event that is ready now and returns the
  // number run. Never blocks.
  std::size_t ProcessPendingEvents();
  // Sleeps until at least one event has arrived, runs it and everything
  // else that is ready, then returns.
  void WaitForEvents();
  // Pumps for ms milliseconds of the apartment's clock; returns at once for
  // ms <= 0. With let_calls_in, waiting calls run meanwhile (LetCallsIn).
  void WaitMilliseconds(std::int64_t ms, bool let_calls_in = false);
  // Pumps events and runs calls until Stop() is called (from any thread,
  // or from an event).
  void Run();
  void Stop();

  // Timers. The owner stands for the window a Windows timer belongs to.
  void SetTimer(const void* owner, std::uint32_t id, std::int64_t period_ms, Callback callback);
  // The same, first due at due_us on the clock's microsecond scale (at once
  // when that has passed), for a deadline counted from an earlier moment.
  void SetTimerAt(const void* owner, std::uint32_t id, std::int64_t due_us, std::int64_t period_ms,
                  Callback callback);
  bool KillTimer(const void* owner, std::uint32_t id);
  std::size_t TimerCount() const { return timers_.size(); }

 private:
  struct Timer {
    std::int64_t period_us = 0;
    std::int64_t due_us = 0;
    std::uint64_t serial = 0;  // tells a re-armed timer from the one that fired
    Callback callback;
  };
  using TimerKey = std::pair<const void*, std::uint32_t>;

  void FireDueTimers();
  void ScheduleWake();

  Clock& clock_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer wake_timer_;
  std::optional<std::int64_t> wake_at_us_;
  std::size_t clock_subscription_ = 0;
  std::map<TimerKey, Timer> timers_;
  std::uint64_t next_serial_ = 1;
  bool stop_requested_ = false;
  std::mutex calls_mutex_;
  std::deque<Callback> calls_;
  std::size_t call_depth_ = 0;  // apartment thread only
};

// Makes an apartment the process's current one for the life of this object.
class ScopedApartment {
 public:
  explicit ScopedApartment(Apartment& apartment);
  ScopedApartment(const ScopedApartment&) = delete;
  ScopedApartment& operator=(const ScopedApartment&) = delete;
  ~ScopedApartment();

 private:
  Apartment* previous_;
};

// timeBeginPeriod/timeEndPeriod. Linux timers need no resolution change, so
// these only count, which lets tests see that every connect asks for 1 ms
// and every disconnect gives it back.
struct TimerPeriodCalls {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};
std::uint32_t TimeBeginPeriod(std::uint32_t period_ms);
std::uint32_t TimeEndPeriod(std::uint32_t period_ms);
TimerPeriodCalls GetTimerPeriodCalls();

}  // namespace torvik::platform
