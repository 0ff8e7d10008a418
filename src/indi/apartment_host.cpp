#include "indi/apartment_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "driver/mount_context.hpp"
#include "driver/mounts.hpp"
#include "indidevapi.h"
#include "platform/profile.hpp"

namespace torvik::indi {
namespace {

// The one host of the process, for the exit handler.
ApartmentHost* g_host = nullptr;

void ShutdownAtExit() {
  if (g_host != nullptr) g_host->Shutdown();
}

}  // namespace

ApartmentHost::ApartmentHost(const std::string& mount_name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the wake-up pipe");
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];

  apartment_ = &platform::Apartment::Current();
  thread_ = std::thread([this] { apartment_->Run(); });

  // The creation steps run on the apartment like every other member; they
  // read the profile and reach no controller, so waiting here is short.
  std::promise<void> made;
  apartment_->PostCall([this, &made, &mount_name] {
    try {
      // Mount 0 shares the default context with everything else the
      // process makes by ProgID, as it always has; another mount's
      // switches, trace and link are its own.
      platform::Profile profile;
      const int mount = driver::MountNamed(profile, mount_name);
      scope_ = std::make_shared<driver::Telescope>(mount == 0 ? driver::MountContext::Default()
                                                              : driver::MountContext::Make(mount));
      mount_ = mount;
    } catch (const automation::ComError& error) {
      creation_error_ = error.description();
    } catch (const std::exception& error) {
      creation_error_ = error.what();
    }
    made.set_value();
  });
  made.get_future().wait();

  wake_callback_ = IEAddCallback(wake_read_, &ApartmentHost::OnWake, this);
  // Registered after the apartment and the driver's process-wide objects
  // were made, so that it runs before they are destroyed.
  if (g_host == nullptr) {
    g_host = this;
    std::atexit(ShutdownAtExit);
  }
}

ApartmentHost::~ApartmentHost() {
  Shutdown();
  if (g_host == this) g_host = nullptr;
  ::close(wake_read_);
  ::close(wake_write_);
}

void ApartmentHost::Shutdown() {
  if (stopped_) return;
  stopped_ = true;
  if (wake_callback_ >= 0) IERmCallback(wake_callback_);
  wake_callback_ = -1;
  apartment_->PostCall([this] {
    for (Turn& turn : std::exchange(turns_, {})) turn.cancel("the driver is shutting down");
    if (scope_) {
      try {
        if (scope_->GetConnected()) scope_->SetConnected(false);
      } catch (...) {
        // Going away regardless; the disconnect steps send nothing.
      }
      scope_.reset();
    }
    // The calls still waiting end first: they hold the driver object and
    // the apartment's thread is theirs. A hung controller ends them within
    // the request time-out; past a bound the process goes regardless.
    for (int waited = 0; apartment_->CallsRunning() > 1 && waited < 250; ++waited) {
      apartment_->WaitMilliseconds(20);
    }
    apartment_->Stop();
  });
  thread_.join();
}

void ApartmentHost::RunTurns() {
  turn_running_ = true;
  while (!turns_.empty()) {
    Turn turn = std::move(turns_.front());
    turns_.pop_front();
    turn.run();
  }
  turn_running_ = false;
}

void ApartmentHost::Deliver(std::function<void()> completion) {
  {
    std::lock_guard lock(completions_mutex_);
    completions_.push_back(std::move(completion));
  }
  // A full pipe already holds a wake-up that has not been read: nothing lost.
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);
}

void ApartmentHost::OnWake(int fd, void* self) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  static_cast<ApartmentHost*>(self)->RunCompletions();
}

void ApartmentHost::RunCompletions() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(completions_mutex_);
    ready.swap(completions_);
  }
  for (auto& completion : ready) {
    if (stopped_) return;
    completion();
  }
}

}  // namespace torvik::indi
