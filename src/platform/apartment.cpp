#include "platform/apartment.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TORVIK_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVIK_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TORVIK_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORVIK_TSAN_FIBERS 1
#endif
#endif

#ifdef TORVIK_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TORVIK_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace torvik::platform {
namespace {

Apartment* g_current = nullptr;

std::atomic<std::uint64_t> g_period_begin{0};
std::atomic<std::uint64_t> g_period_end{0};

// A call's stack. The driver's calls are shallow (a member, the automation
// layer, the trace, formatting), but sanitizers and debug builds widen
// every frame; the pages are only committed as they are touched.
constexpr std::size_t kStackSize = 1024 * 1024;
// Stacks kept for the next calls, so that a storm of calls does not map
// and unmap a stack each.
constexpr std::size_t kStacksKept = 64;

struct Stack {
  void* base = nullptr;  // the guard page's start
  std::size_t size = 0;  // with the guard page
  void* bottom() const { return static_cast<char*>(base) + Page(); }
  std::size_t usable() const { return size - Page(); }
  static std::size_t Page() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
};

std::mutex g_stacks_mutex;
std::vector<Stack>& KeptStacks() {
  static auto* stacks = new std::vector<Stack>();  // outlives every apartment
  return *stacks;
}

Stack TakeStack() {
  {
    std::lock_guard lock(g_stacks_mutex);
    auto& kept = KeptStacks();
    if (!kept.empty()) {
      Stack stack = kept.back();
      kept.pop_back();
      return stack;
    }
  }
  Stack stack;
  stack.size = kStackSize + Stack::Page();
  stack.base = ::mmap(nullptr, stack.size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack.base == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "cannot map a call's stack");
  }
  // An overflow faults on the guard page instead of writing over the
  // neighbour's memory.
  ::mprotect(stack.base, Stack::Page(), PROT_NONE);
  return stack;
}

void GiveBackStack(Stack stack) {
  {
    std::lock_guard lock(g_stacks_mutex);
    auto& kept = KeptStacks();
    if (kept.size() < kStacksKept) {
      kept.push_back(stack);
      return;
    }
  }
  ::munmap(stack.base, stack.size);
}

thread_local Fiber* t_starting = nullptr;

}  // namespace

// One call's stack and context. Switches only ever go between the loop
// (the root, which resumes) and a fiber (which suspends back to it).
class Fiber {
 public:
  Fiber(Apartment& apartment, Apartment::Callback work, Apartment::Abandoned abandoned,
        std::uint64_t id)
      : apartment_(apartment),
        work_(std::move(work)),
        abandoned_(std::move(abandoned)),
        id_(id),
        stack_(TakeStack()) {
    if (::getcontext(&context_) != 0) {
      GiveBackStack(stack_);
      throw std::system_error(errno, std::generic_category(), "getcontext");
    }
    context_.uc_stack.ss_sp = stack_.bottom();
    context_.uc_stack.ss_size = stack_.usable();
    context_.uc_link = nullptr;
    ::makecontext(&context_, &Fiber::Entry, 0);
#ifdef TORVIK_TSAN_FIBERS
    tsan_fiber_ = __tsan_create_fiber(0);
#endif
  }
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  ~Fiber() {
#ifdef TORVIK_TSAN_FIBERS
    __tsan_destroy_fiber(tsan_fiber_);
#endif
    GiveBackStack(stack_);
  }

  // From the root: runs the fiber until it suspends or ends.
  void SwitchIn() {
    ucontext_t root;
    return_to_ = &root;
    if (!started_) {
      started_ = true;
      t_starting = this;
    }
#ifdef TORVIK_ASAN_FIBERS
    void* root_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&root_fake_stack, stack_.bottom(), stack_.usable());
#endif
#ifdef TORVIK_TSAN_FIBERS
    root_tsan_fiber_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
    ::swapcontext(&root, &context_);
#ifdef TORVIK_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(root_fake_stack, nullptr, nullptr);
#endif
    return_to_ = nullptr;
  }

  // From the fiber: back to the root that resumed it.
  void SwitchOut() {
    SwitchToRoot(false);
    ArrivedHere();
  }

  bool done() const {
    return done_;
  }
  std::uint64_t id() const {
    return id_;
  }
  bool abandoned() const {
    return abandoned_ && abandoned_();
  }
  std::exception_ptr TakeError() {
    return std::exchange(error_, nullptr);
  }
  bool queued = false;  // in the apartment's ready line

 private:
  static void Entry() {
    Fiber* self = t_starting;
    t_starting = nullptr;
    self->ArrivedHere();
    try {
      self->work_();
    } catch (const ApartmentGone&) {
      // Unwound on purpose: the apartment is going.
    } catch (...) {
      self->error_ = std::current_exception();
    }
    // What the work held goes now, on this stack, while it is still ours.
    self->work_ = nullptr;
    self->abandoned_ = nullptr;
    self->done_ = true;
    self->SwitchToRoot(true);
    std::abort();  // an ended fiber is never resumed
  }

  void ArrivedHere() {
#ifdef TORVIK_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake_stack_, &root_bottom_, &root_size_);
#endif
  }

  void SwitchToRoot(bool for_good) {
#ifdef TORVIK_ASAN_FIBERS
    __sanitizer_start_switch_fiber(for_good ? nullptr : &fake_stack_, root_bottom_, root_size_);
#else
    (void)for_good;
#endif
#ifdef TORVIK_TSAN_FIBERS
    __tsan_switch_to_fiber(root_tsan_fiber_, 0);
#endif
    ::swapcontext(&context_, return_to_);
  }

  Apartment& apartment_;
  Apartment::Callback work_;
  Apartment::Abandoned abandoned_;
  std::uint64_t id_;
  Stack stack_;
  ucontext_t context_{};
  ucontext_t* return_to_ = nullptr;
  bool started_ = false;
  bool done_ = false;
  std::exception_ptr error_;
#ifdef TORVIK_ASAN_FIBERS
  void* fake_stack_ = nullptr;
  const void* root_bottom_ = nullptr;
  std::size_t root_size_ = 0;
#endif
#ifdef TORVIK_TSAN_FIBERS
  void* tsan_fiber_ = nullptr;
  void* root_tsan_fiber_ = nullptr;
#endif
};

Apartment::Apartment(Clock& clock)
    : clock_(clock), work_(boost::asio::make_work_guard(io_)), wake_timer_(io_) {
  if (!clock_.RunsByItself()) {
    // A manual clock only moves when a test moves it; each move is an event
    // of this loop, so timers fire while the loop is pumped, as they would.
    clock_subscription_ =
        clock_.Subscribe([this] { boost::asio::post(io_, [this] { FireDueTimers(); }); });
  }
}

Apartment::~Apartment() {
  UnwindWaits();
  if (clock_subscription_ != 0) clock_.Unsubscribe(clock_subscription_);
  if (g_current == this) g_current = nullptr;
}

void Apartment::UnwindWaits() {
  // Calls still waiting hold what they use on their stacks: each is woken
  // into ApartmentGone and unwinds. A call that catches it and waits again
  // is woken again; one that never ends is left, stack and all.
  going_ = true;
  for (int round = 0; round < 100 && !suspended_.empty(); ++round) {
    const std::vector<Fiber*> waiting = suspended_;
    for (Fiber* fiber : waiting) {
      if (std::find(suspended_.begin(), suspended_.end(), fiber) == suspended_.end()) continue;
      try {
        Resume(fiber);
      } catch (...) {
        // Going regardless.
      }
    }
  }
}

Apartment& Apartment::Current() {
  if (g_current != nullptr) return *g_current;
  static Apartment process_apartment;
  return process_apartment;
}

void Apartment::Post(Callback work) {
  boost::asio::post(io_, std::move(work));
}

void Apartment::PostCall(Callback call, Abandoned abandoned) {
  {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back({std::move(call), std::move(abandoned)});
  }
  // Only wakes the loop: the call itself starts from the loop.
  boost::asio::post(io_, [] {});
}

void Apartment::AddRunObserver(const void* owner, Callback observer) {
  RemoveRunObserver(owner);
  run_observers_.emplace_back(owner, std::move(observer));
}

void Apartment::RemoveRunObserver(const void* owner) {
  std::erase_if(run_observers_, [owner](const auto& entry) { return entry.first == owner; });
}

void Apartment::PostCalls(std::vector<std::pair<Callback, Abandoned>> calls) {
  if (calls.empty()) return;
  {
    std::lock_guard lock(calls_mutex_);
    for (auto& [call, abandoned] : calls) calls_.push_back({std::move(call), std::move(abandoned)});
  }
  boost::asio::post(io_, [] {});
}

void Apartment::TellRunObservers() {
  for (const auto& [owner, observer] : run_observers_) observer();
}

std::uint64_t Apartment::CurrentCallId() const {
  return current_ == nullptr ? 0 : current_->id();
}

bool Apartment::CurrentCallAbandoned() const {
  return current_ != nullptr && current_->abandoned();
}

Fiber* Apartment::MakeFiber(Callback work, Abandoned abandoned) {
  auto* fiber = new Fiber(*this, std::move(work), std::move(abandoned), next_call_id_++);
  ++fibers_alive_;
  suspended_.push_back(fiber);
  return fiber;
}

void Apartment::Spawn(Callback work) {
  Fiber* fiber = MakeFiber(std::move(work), {});
  // From a call or from among the calls being moved on, it starts from the
  // loop, next; from an event, at once.
  if (current_ != nullptr || running_ready_) {
    Ready(fiber);
  } else {
    Resume(fiber);
  }
}

void Apartment::Resume(Fiber* fiber) {
  std::erase(suspended_, fiber);
  fiber->queued = false;
  current_ = fiber;
  fiber->SwitchIn();
  current_ = nullptr;
  TellRunObservers();
  if (fiber->done()) {
    std::exception_ptr error = fiber->TakeError();
    delete fiber;
    --fibers_alive_;
    if (error && !call_error_) call_error_ = error;
  } else {
    suspended_.push_back(fiber);
  }
}

void Apartment::Suspend() {
  Fiber* self = current_;
  self->SwitchOut();
  // Back on this fiber's stack; the root set current_ to it.
  if (going_) throw ApartmentGone();
}

void Apartment::Ready(Fiber* fiber) {
  if (fiber->queued) return;
  fiber->queued = true;
  ready_.push_back(fiber);
}

std::size_t Apartment::RunReady(bool start_calls) {
  // Only the root moves calls on; a fiber never resumes another.
  if (current_ != nullptr || running_ready_) return 0;
  running_ready_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{running_ready_};
  std::size_t moved = 0;
  while (true) {
    std::deque<QueuedCall> arrived;
    if (start_calls) {
      std::lock_guard lock(calls_mutex_);
      arrived.swap(calls_);
    }
    for (QueuedCall& call : arrived) {
      Resume(MakeFiber(std::move(call.call), std::move(call.abandoned)));
      ++moved;
    }
    while (!ready_.empty()) {
      Fiber* fiber = ready_.front();
      ready_.pop_front();
      Resume(fiber);
      ++moved;
    }
    if (!start_calls) break;
    std::lock_guard lock(calls_mutex_);
    if (calls_.empty()) break;
  }
  if (call_error_) std::rethrow_exception(std::exchange(call_error_, nullptr));
  return moved;
}

std::size_t Apartment::Pump(bool block) {
  std::size_t ran = 0;
  if (block) {
    // The work guard keeps run_one from returning for lack of work, so this
    // really sleeps until the next event.
    if (io_.run_one() == 0) throw std::runtime_error("the apartment's event loop has stopped");
    ran = 1;
  }
  ran += io_.poll();
  if (ran > 0) {
    for (Fiber* fiber : std::exchange(event_waiters_, {})) Ready(fiber);
  }
  return ran;
}

std::size_t Apartment::ProcessPendingEvents() {
  if (current_ != nullptr) {
    // A call that pumps gives the others their turn and goes on after the
    // events that are ready.
    Fiber* self = current_;
    event_waiters_.push_back(self);
    boost::asio::post(io_, [] {});
    Suspend();
    return 0;
  }
  // Calls already started go on; new ones wait for the loop.
  const std::size_t ran = Pump(false);
  RunReady(false);
  return ran;
}

void Apartment::WaitForEvents() {
  if (current_ != nullptr) {
    event_waiters_.push_back(current_);
    try {
      Suspend();
    } catch (...) {
      std::erase(event_waiters_, current_);
      throw;
    }
    return;
  }
  // Calls readied meanwhile go first; what the root waits for may be
  // among what they do.
  if (RunReady() > 0) return;
  Pump(true);
  RunReady();
}

void Apartment::WaitOn(Waitlist& list) {
  if (current_ == nullptr) {
    WaitForEvents();
    return;
  }
  Fiber* self = current_;
  list.fibers_.push_back(self);
  try {
    Suspend();
  } catch (...) {
    std::erase(list.fibers_, self);
    throw;
  }
  std::erase(list.fibers_, self);
}

void Apartment::Wake(Waitlist& list) {
  // Wakes come from the loop's thread, from a call or an event, so the
  // loop is not asleep: it moves the readied calls on when they return.
  for (Fiber* fiber : std::exchange(list.fibers_, {})) Ready(fiber);
}

void Apartment::WaitMilliseconds(std::int64_t ms) {
  if (ms <= 0) return;
  bool elapsed = false;
  Waitlist done;
  const int key = 0;  // a unique owner for this wait's one-shot timer
  SetTimer(&key, 0, ms, [&] {
    elapsed = true;
    KillTimer(&key, 0);
    Wake(done);
  });
  // The timer refers to this frame, so it must not outlive it, whatever
  // leaves the loop.
  struct Disarm {
    Apartment& self;
    const void* owner;
    ~Disarm() { self.KillTimer(owner, 0); }
  } disarm{*this, &key};
  while (!elapsed) WaitOn(done);
}

std::size_t Apartment::DispatchCalls() {
  if (current_ != nullptr) return 0;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(calls_mutex_);
    waiting = calls_.size();
  }
  if (waiting == 0 && ready_.empty()) return 0;
  RunReady();
  return waiting;
}

void Apartment::Run() {
  stop_requested_ = false;
  while (!stop_requested_) {
    RunReady();
    if (stop_requested_) break;
    bool idle = false;
    {
      std::lock_guard lock(calls_mutex_);
      idle = calls_.empty() && ready_.empty();
    }
    if (idle) Pump(true);
  }
  stop_requested_ = false;
}

void Apartment::Stop() {
  boost::asio::post(io_, [this] { stop_requested_ = true; });
}

void Apartment::SetTimer(const void* owner, std::uint32_t id, std::int64_t period_ms,
                         Callback callback) {
  SetTimerAt(owner, id, clock_.NowUs() + std::max<std::int64_t>(period_ms, 1) * 1000, period_ms,
             std::move(callback));
}

void Apartment::SetTimerAt(const void* owner, std::uint32_t id, std::int64_t due_us,
                           std::int64_t period_ms, Callback callback) {
  Timer& timer = timers_[{owner, id}];
  timer.period_us = std::max<std::int64_t>(period_ms, 1) * 1000;
  timer.due_us = due_us;
  timer.serial = next_serial_++;
  timer.callback = std::move(callback);
  // A manual clock wakes the loop only when it moves.
  if (!clock_.RunsByItself() && due_us <= clock_.NowUs()) {
    boost::asio::post(io_, [this] { FireDueTimers(); });
  }
  ScheduleWake();
}

bool Apartment::KillTimer(const void* owner, std::uint32_t id) {
  const bool found = timers_.erase({owner, id}) > 0;
  if (found) ScheduleWake();
  return found;
}

void Apartment::FireDueTimers() {
  const std::int64_t now = clock_.NowUs();
  std::vector<std::pair<TimerKey, std::uint64_t>> due;
  for (const auto& [key, timer] : timers_) {
    if (timer.due_us <= now) due.emplace_back(key, timer.serial);
  }
  for (const auto& [key, serial] : due) {
    // A callback may kill or re-arm any timer, its own included; a timer
    // that was re-armed since it fell due is not the one that fell due.
    auto it = timers_.find(key);
    if (it == timers_.end() || it->second.serial != serial) continue;
    if (it->second.due_us > now) continue;
    // Like WM_TIMER, a late timer fires once and does not catch up.
    it->second.due_us = now + it->second.period_us;
    Callback callback = it->second.callback;
    callback();
  }
  ScheduleWake();
}

void Apartment::ScheduleWake() {
  if (!clock_.RunsByItself()) return;
  std::optional<std::int64_t> earliest;
  for (const auto& entry : timers_) {
    if (!earliest || entry.second.due_us < *earliest) earliest = entry.second.due_us;
  }
  // A wake that comes before the earliest timer is left to come: it finds
  // nothing due and schedules again. Re-arming only for an earlier timer
  // keeps a timer set and killed per request from costing two extra events.
  if (!earliest || (wake_at_us_ && *wake_at_us_ <= *earliest)) return;
  wake_at_us_ = earliest;
  wake_timer_.cancel();
  const std::int64_t delay = std::max<std::int64_t>(*earliest - clock_.NowUs(), 0);
  wake_timer_.expires_after(std::chrono::microseconds{delay});
  wake_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled because the earliest timer changed
    wake_at_us_.reset();
    FireDueTimers();
  });
}

ScopedApartment::ScopedApartment(Apartment& apartment) : previous_(g_current) {
  g_current = &apartment;
}

ScopedApartment::~ScopedApartment() {
  g_current = previous_;
}

std::uint32_t TimeBeginPeriod(std::uint32_t) {
  ++g_period_begin;
  return 0;  // TIMERR_NOERROR
}

std::uint32_t TimeEndPeriod(std::uint32_t) {
  ++g_period_end;
  return 0;
}

TimerPeriodCalls GetTimerPeriodCalls() {
  return {g_period_begin.load(), g_period_end.load()};
}

}  // namespace torvik::platform
