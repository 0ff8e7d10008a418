/*
 * Gives the time from two sources: the kernel's clocks, or a time held in memory that moves only
 * on request. Advance and SetWall change the held time under the mutex, release it, then go
 * through Notify. Listeners therefore run on the thread that moved the time, after the new time is
 * in place.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <ctime>

namespace torvik::platform {

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

std::int64_t SystemClock::NowMs() const {
  // CLOCK_MONOTONIC counts from boot, which is what timeGetTime counts from.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::int64_t SystemClock::NowUs() const {
  timespec ts{};
  // The same clock as in NowMs: 5 s and 1,234,567 ns give 5,001,234 here and 5,001 there.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

ManualClock::ManualClock(std::int64_t start_ms, WallTime wall_start)
    : now_ms_(start_ms), wall_(wall_start) {}

std::int64_t ManualClock::NowMs() const {
  std::lock_guard lock(mutex_);
  return now_ms_;
}

Clock::WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::size_t ManualClock::Subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused, so unsubscribing a stale id removes nothing.
  listeners_.emplace_back(next_id_, std::move(listener));
  return next_id_++;
}

void ManualClock::Unsubscribe(std::size_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void ManualClock::Advance(std::int64_t ms) {
  if (ms <= 0) return;
  {
    std::lock_guard lock(mutex_);
    now_ms_ += ms;
    wall_ += std::chrono::milliseconds{ms};
  }
  Notify();
}

void ManualClock::SetWall(WallTime wall) {
  {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  Notify();
}

void ManualClock::Notify() {
  // With a copy, a listener may subscribe or unsubscribe during the calls; one removed meanwhile
  // can still be called from this round.
  std::vector<Listener> copy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : listeners_) copy.push_back(entry.second);
  }
  // Called outside the lock: a listener may read the clock.
  for (const auto& listener : copy) listener();
}

}  // namespace torvik::platform
