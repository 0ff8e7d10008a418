#include "sim/clock_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace torvik::sim {

namespace asio = boost::asio;

ClockWaits::ClockWaits(platform::Clock& clock, asio::any_io_executor executor)
    : clock_(clock), executor_(std::move(executor)) {}

void ClockWaits::Open() {
  if (clock_.RunsByItself()) return;
  // The listener may outlive this object inside a copy the clock is calling.
  subscription_ = clock_.Subscribe([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->OnClockMoved();
  });
}

void ClockWaits::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  if (subscription_ != 0) clock_.Unsubscribe(subscription_);
  subscription_ = 0;
}

std::uint64_t ClockWaits::Reserve(std::int64_t deadline_ms) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  Entry entry;
  entry.deadline_ms = deadline_ms;
  entries_.emplace(id, std::move(entry));
  ++pending_;
  return id;
}

asio::awaitable<void> ClockWaits::Wait(std::uint64_t id) {
  // Forgets the booking however the wait ends, also when the server stops
  // and the suspended coroutine is destroyed.
  struct ForgetOnExit {
    ClockWaits* waits;
    std::uint64_t id;
    ~ForgetOnExit() { waits->Forget(id); }
  } forget{this, id};

  const auto timer = std::make_shared<asio::steady_timer>(executor_);
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) co_return;
    if (clock_.RunsByItself()) {
      const std::int64_t remaining = found->second.deadline_ms - clock_.NowMs();
      timer->expires_after(std::chrono::milliseconds{remaining > 0 ? remaining : 0});
    } else {
      // The clock may have been advanced between Reserve and here.
      ReleaseDueLocked();
      if (found->second.released) co_return;
      timer->expires_at(asio::steady_timer::time_point::max());
      found->second.timer = timer;
    }
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t ClockWaits::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void ClockWaits::OnClockMoved() {
  std::lock_guard lock(mutex_);
  if (!closed_) ReleaseDueLocked();
}

void ClockWaits::ReleaseDueLocked() {
  const std::int64_t now = clock_.NowMs();
  for (auto& [id, entry] : entries_) {
    if (entry.released || entry.deadline_ms > now) continue;
    entry.released = true;
    --pending_;
    // The timer belongs to the server thread; only that thread may touch it.
    if (auto timer = entry.timer.lock()) {
      asio::post(executor_, [timer = std::move(timer)] { timer->cancel(); });
    }
  }
}

void ClockWaits::Forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  if (!found->second.released) --pending_;
  entries_.erase(found);
}

}  // namespace torvik::sim
