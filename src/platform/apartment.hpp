// The apartment: the one event loop of a process on which every driver
// member runs. Transfer events, timers and calls handed over from other
// threads are all events of this loop.
//
// Each call runs in a fiber of its own (a stackful coroutine on this
// loop's thread). A call that waits, for the controller, a timer or its
// turn on the link, suspends its own fiber and gives the loop back; other
// calls go on meanwhile, each from its own stack. So no call ever runs
// inside another call's wait, a call returns as soon as its own work is
// done, and the driver's state needs no lock: only one fiber runs at a
// time, and only at its waits does another get in.
//
// Code that is not in a call (a test calling a member directly, the
// command line) waits by pumping the loop itself, which also moves the
// calls' fibers on.
//
// Waiting costs no CPU: an idle loop sleeps until something happens.
// Timers follow SetTimer/KillTimer: an identifier per owner, a period,
// re-arming an identifier restarts it, and a callback runs only while the
// loop is pumped. Timer callbacks and other events never wait; work that
// must wait is started in a fiber of its own (Spawn).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace torvik::platform {

class Fiber;

// Raised in a call's wait when the apartment is destroyed with the call
// still waiting, so that its stack unwinds and what it holds is let go.
class ApartmentGone : public std::runtime_error {
 public:
  ApartmentGone() : std::runtime_error("the apartment has gone") {}
};

// The calls waiting for something that only a Wake tells them of: a turn
// on the link, the end of a shared poll. Wakes are cheap; each waiter
// checks again what it waits for.
class Waitlist {
 public:
  Waitlist() = default;
  Waitlist(const Waitlist&) = delete;
  Waitlist& operator=(const Waitlist&) = delete;

 private:
  friend class Apartment;
  std::vector<Fiber*> fibers_;
};

class Apartment {
 public:
  using Callback = std::function<void()>;
  // Tells, at a call's waits, whether the client it is for has gone.
  using Abandoned = std::function<bool()>;

  explicit Apartment(Clock& clock = SystemClock::Instance());
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  // Calls still waiting are unwound (ApartmentGone) before it goes.
  ~Apartment();
  // Unwinds the calls still waiting now, while what they wait on is still
  // there; from then on every wait raises ApartmentGone. For an owner
  // whose objects outlive the loop but not the calls parked in it.
  void UnwindWaits();

  // The process's apartment. A test may install its own with ScopedApartment.
  static Apartment& Current();

  boost::asio::io_context& io() { return io_; }
  Clock& clock() { return clock_; }

  // Hands work to the apartment; callable from any thread. Posted work is
  // an event: it must not wait.
  void Post(Callback work);
  // Hands a client's call to the apartment; callable from any thread.
  // Calls start in the order they arrive, each in its own fiber, from
  // Run(), DispatchCalls() and the root's waits.
  void PostCall(Callback call, Abandoned abandoned = {});
  // Several calls, in this order, for one wake-up of the loop.
  void PostCalls(std::vector<std::pair<Callback, Abandoned>> calls);
  // Starts the calls that are waiting to start and moves on those that
  // are ready; returns how many calls started.
  std::size_t DispatchCalls();
  // On the apartment's thread: starts work in a fiber of its own now, for
  // an event that must send a request (a pulse's stop at its timer).
  void Spawn(Callback work);

  // Told, on the apartment's thread, each time a call has run a stretch (up
  // to a wait or its end): what it changed is then what others may see.
  // One per owner.
  void AddRunObserver(const void* owner, Callback observer);
  void RemoveRunObserver(const void* owner);
  // Tells them now: a call about to hand its answer out, so that what it
  // changed is seen before the answer is.
  void TellRunObservers();

  // Whether the code running now is a call's (or a spawned) fiber.
  bool InCall() const { return current_ != nullptr; }
  // The running call's number, unique for the apartment's life; 0 outside
  // a call.
  std::uint64_t CurrentCallId() const;
  // Whether the running call's client has gone (false outside a call, or
  // for a call no one watches).
  bool CurrentCallAbandoned() const;
  // Calls started and not yet ended.
  std::size_t CallsRunning() const { return fibers_alive_; }

  // Waits until woken: a call's fiber is suspended until Wake(list); the
  // root pumps the loop once. The caller checks again what it waits for.
  void WaitOn(Waitlist& list);
  // Readies every call waiting on the list; they go on from the loop, not
  // from inside this function.
  void Wake(Waitlist& list);

  // The message pump: runs every event that is ready now, and moves on the
  // calls already started that those events readied (new calls wait for
  // the loop); returns the number of events run. Never blocks.
  std::size_t ProcessPendingEvents();
  // In a call: suspends it until the loop has run events. At the root:
  // sleeps until at least one event has arrived, runs it and everything
  // else that is ready, and moves the calls on.
  void WaitForEvents();
  // Waits for ms milliseconds of the apartment's clock; returns at once
  // for ms <= 0.
  void WaitMilliseconds(std::int64_t ms);
  // Runs events and calls until Stop() is called (from any thread, or from
  // an event).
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
  friend class Fiber;
  struct Timer {
    std::int64_t period_us = 0;
    std::int64_t due_us = 0;
    std::uint64_t serial = 0;  // tells a re-armed timer from the one that fired
    Callback callback;
  };
  using TimerKey = std::pair<const void*, std::uint32_t>;
  struct QueuedCall {
    Callback call;
    Abandoned abandoned;
  };

  void FireDueTimers();
  void ScheduleWake();
  // Root: the events that are ready, or (blocking) at least one.
  std::size_t Pump(bool block);
  // Starts queued calls (unless told not to) and resumes ready fibers
  // until neither is left.
  std::size_t RunReady(bool start_calls = true);
  // A new fiber for work, not yet started.
  Fiber* MakeFiber(Callback work, Abandoned abandoned);
  void Resume(Fiber* fiber);
  // In a fiber: gives the loop back until the fiber is resumed.
  void Suspend();
  void Ready(Fiber* fiber);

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
  std::deque<QueuedCall> calls_;
  // The rest is the apartment thread's only.
  Fiber* current_ = nullptr;
  std::deque<Fiber*> ready_;
  std::vector<Fiber*> event_waiters_;  // woken by any event
  std::vector<Fiber*> suspended_;      // every fiber not running and not ended
  std::size_t fibers_alive_ = 0;
  std::uint64_t next_call_id_ = 1;
  bool running_ready_ = false;
  bool going_ = false;
  std::exception_ptr call_error_;
  std::vector<std::pair<const void*, Callback>> run_observers_;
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
