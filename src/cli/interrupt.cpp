/*
 * Turns the first SIGINT or SIGTERM into a flag that stays set, plus an empty event posted to the
 * apartment of the constructing thread, and tells whether stdout can redraw.
 */
#include "cli/interrupt.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/apartment.hpp"

namespace torvik::cli {

struct InterruptWatch::Impl {
  // Declared before the signal set, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::asio::signal_set signals{io, SIGINT, SIGTERM};
  std::thread thread;
};

InterruptWatch::InterruptWatch()
    : fired_(std::make_shared<std::atomic<bool>>(false)), impl_(std::make_unique<Impl>()) {
  platform::Apartment& apartment = platform::Apartment::Current();
  impl_->signals.async_wait(
      [fired = fired_, &apartment](const boost::system::error_code& error, int) {
        if (error) return;
        fired->store(true);
        // An event, so that a wait pumping the apartment returns to look.
        apartment.Post([] {});
      });
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

InterruptWatch::~InterruptWatch() {
  impl_->signals.cancel();
  impl_->io.stop();
  // The join comes before Impl is released, because the thread is still using its context until
  // run() returns.
  impl_->thread.join();
}

bool OutputIsTerminal() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) != "dumb";
}

}  // namespace torvik::cli
