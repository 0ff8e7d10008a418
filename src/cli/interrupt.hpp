// Ctrl-C while a command watches the mount: caught on a thread of its own,
// which wakes the apartment so that the command's wait ends and it can stop
// the mount and leave in order instead of dying mid-request.
#pragma once

#include <atomic>
#include <memory>

namespace torvik::cli {

class InterruptWatch {
 public:
  InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  bool fired() const { return fired_->load(); }

 private:
  struct Impl;
  std::shared_ptr<std::atomic<bool>> fired_;
  std::unique_ptr<Impl> impl_;
};

// Whether stdout is a terminal that can redraw in place.
bool OutputIsTerminal();

}  // namespace torvik::cli
