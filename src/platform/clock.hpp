// Time for the whole system. Nothing reads the system clocks directly: the
// driver, the event loop and the simulator ask a Clock, so that tests can
// drive time with a ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace torvik::platform {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Listener = std::function<void()>;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Milliseconds on a monotonic scale: never goes back, starts anywhere.
  virtual std::int64_t NowMs() const = 0;
  // The same scale in microseconds, for timers that must not lose the
  // fraction of a millisecond (a guide pulse is timed by one).
  virtual std::int64_t NowUs() const { return NowMs() * 1000; }
  // The present date and time (for trace lines and the simulated controller).
  virtual WallTime WallNow() const = 0;
  // A system clock moves by itself; a manual clock only when told to, and
  // then tells its listeners, so that event loops can wake up for timers.
  virtual bool RunsByItself() const = 0;
  // Listeners may be called from any thread. The returned id unsubscribes.
  virtual std::size_t Subscribe(Listener) { return 0; }
  virtual void Unsubscribe(std::size_t) {}

  // timeGetTime(): the low 32 bits of the millisecond scale, which wraps
  // after about 49.7 days.
  std::uint32_t TimeGetTime() const { return static_cast<std::uint32_t>(NowMs()); }
};

class SystemClock final : public Clock {
 public:
  static SystemClock& Instance();
  std::int64_t NowMs() const override;
  std::int64_t NowUs() const override;
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool RunsByItself() const override { return true; }
};

// A clock for tests. Thread-safe: a test thread may advance it while an
// event loop or the simulator reads it on another.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0,
                       WallTime wall_start = WallTime{std::chrono::seconds{1'700'000'000}});

  std::int64_t NowMs() const override;
  WallTime WallNow() const override;
  bool RunsByItself() const override { return false; }
  std::size_t Subscribe(Listener listener) override;
  void Unsubscribe(std::size_t id) override;

  // Moves both scales forward by ms (negative values are ignored).
  void Advance(std::int64_t ms);
  void SetWall(WallTime wall);

 private:
  void Notify();

  mutable std::mutex mutex_;
  std::int64_t now_ms_;
  WallTime wall_;
  std::size_t next_id_ = 1;
  std::vector<std::pair<std::size_t, Listener>> listeners_;
};

}  // namespace torvik::platform
