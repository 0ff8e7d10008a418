// Waits that end when the simulator's Clock reaches a deadline. A clock that
// runs by itself is waited on with an Asio steady_timer. A manual clock moves
// only when a test advances it; its listener then releases every wait that
// has come due, before Advance returns, so a test can tell without sleeping
// whether a delayed answer is still held back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.hpp"

namespace torvik::sim {

class ClockWaits : public std::enable_shared_from_this<ClockWaits> {
 public:
  ClockWaits(platform::Clock& clock, boost::asio::any_io_executor executor);

  // Listens to a manual clock from now on.
  void Open();
  // Stops listening; no wait is released through the executor after this,
  // so the executor's context may go away.
  void Close();

  // Books a wait that ends once the clock reads deadline_ms. It counts as
  // pending from here on, before Wait is even entered.
  std::uint64_t Reserve(std::int64_t deadline_ms);
  // Suspends until the booked deadline; returns at once if it has passed.
  boost::asio::awaitable<void> Wait(std::uint64_t id);
  // Booked waits whose deadline the clock has not reached.
  std::size_t Pending() const;

 private:
  struct Entry {
    std::int64_t deadline_ms = 0;
    bool released = false;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };

  void OnClockMoved();
  void ReleaseDueLocked();
  void Forget(std::uint64_t id);

  platform::Clock& clock_;
  const boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::size_t pending_ = 0;
  bool closed_ = false;
  std::size_t subscription_ = 0;
};

}  // namespace torvik::sim
