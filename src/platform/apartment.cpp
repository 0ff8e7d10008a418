#include "platform/apartment.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <vector>

namespace torvik::platform {
namespace {

Apartment* g_current = nullptr;

std::atomic<std::uint64_t> g_period_begin{0};
std::atomic<std::uint64_t> g_period_end{0};

}  // namespace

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
  if (clock_subscription_ != 0) clock_.Unsubscribe(clock_subscription_);
  if (g_current == this) g_current = nullptr;
}

Apartment& Apartment::Current() {
  if (g_current != nullptr) return *g_current;
  static Apartment process_apartment;
  return process_apartment;
}

void Apartment::Post(Callback work) {
  boost::asio::post(io_, std::move(work));
}

std::size_t Apartment::ProcessPendingEvents() {
  return io_.poll();
}

void Apartment::WaitForEvents() {
  // The work guard keeps run_one from returning for lack of work, so this
  // really sleeps until the next event.
  if (io_.run_one() == 0) throw std::runtime_error("the apartment's event loop has stopped");
  io_.poll();
}

void Apartment::WaitMilliseconds(std::int64_t ms, bool let_calls_in) {
  if (ms <= 0) return;
  bool elapsed = false;
  const int key = 0;  // a unique owner for this wait's one-shot timer
  SetTimer(&key, 0, ms, [&] {
    elapsed = true;
    KillTimer(&key, 0);
  });
  // The timer refers to this frame, so it must not outlive it, whatever
  // leaves the loop.
  struct Disarm {
    Apartment& self;
    const void* owner;
    ~Disarm() { self.KillTimer(owner, 0); }
  } disarm{*this, &key};
  while (!elapsed) {
    WaitForEvents();
    if (!elapsed && let_calls_in) LetCallsIn();
  }
}

void Apartment::PostCall(Callback call) {
  {
    std::lock_guard lock(calls_mutex_);
    calls_.push_back(std::move(call));
  }
  // Only wakes the loop: the call itself waits for Run or DispatchCalls.
  boost::asio::post(io_, [] {});
}

namespace {

struct DepthScope {
  std::size_t& depth;
  explicit DepthScope(std::size_t& d) : depth(d) { ++depth; }
  ~DepthScope() { --depth; }
};

}  // namespace

std::size_t Apartment::DispatchCalls() {
  std::size_t ran = 0;
  while (true) {
    Callback call;
    {
      std::lock_guard lock(calls_mutex_);
      if (calls_.empty()) return ran;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    DepthScope scope(call_depth_);
    call();
    ++ran;
  }
}

std::size_t Apartment::LetCallsIn() {
  if (call_depth_ >= kMaxCallDepth) return 0;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(calls_mutex_);
    waiting = calls_.size();
  }
  // Only those already waiting: calls that keep arriving must not keep the
  // outer call from seeing that its own wait is over.
  std::size_t ran = 0;
  for (; ran < waiting; ++ran) {
    Callback call;
    {
      std::lock_guard lock(calls_mutex_);
      if (calls_.empty()) break;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    DepthScope scope(call_depth_);
    call();
  }
  return ran;
}

void Apartment::Run() {
  stop_requested_ = false;
  while (!stop_requested_) {
    if (DispatchCalls() == 0 && !stop_requested_) WaitForEvents();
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
    // A callback that pumps (a request sent from a timer) may have fired
    // this one already, in a nested pass.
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
