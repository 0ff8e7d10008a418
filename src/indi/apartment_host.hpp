// The driver object on an apartment thread of its own, and the way back from
// it to INDI's event loop.
//
// INDI's loop (libindi's select loop on the program's main thread) must never
// wait for the controller, while every member of the driver must run on its
// apartment, where it may wait for seconds. So the driver lives on a second
// thread that runs the apartment, and the INDI side hands it calls:
//
//   host.Call([](driver::Telescope& scope) { return scope.Slewing(); },
//             [this](Outcome<bool> outcome) { ... back on INDI's loop ... });
//
// The work runs on the apartment thread, each call in its own fiber, started
// in the order they were handed over (Apartment::PostCall); a call waiting
// for the controller lets the others go on. Guide pulses go one after
// another instead (CallInTurn), as a guider queues them, and an abort calls
// off the ones still waiting (CancelTurns). Its outcome, with the driver's
// error message if it raised and the driver's connection state after it, is
// queued for INDI's loop, and a byte on a pipe that the loop watches
// (IEAddCallback) wakes it to run the completion there. Completions run in
// the order the calls ran, and only on INDI's loop, which is the only thread
// that touches INDI properties.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "automation/com_error.hpp"
#include "driver/telescope.hpp"
#include "platform/apartment.hpp"

namespace torvik::indi {

template <class T>
struct Outcome {
  std::optional<T> value;  // empty when the call raised
  std::string error;       // the driver's description of what went wrong
  bool connected = false;  // the driver's Connected after the call
  bool ok() const { return value.has_value(); }
};

class ApartmentHost {
 public:
  // Starts the apartment thread, makes the driver object there in the
  // context of the mount named `mount_name` (its creation steps read the
  // profile), and watches the wake-up pipe from INDI's loop. An empty name
  // is mount 0; any other is the mount stored under that name, or a new one
  // (driver::MountNamed).
  explicit ApartmentHost(const std::string& mount_name);
  ApartmentHost(const ApartmentHost&) = delete;
  ApartmentHost& operator=(const ApartmentHost&) = delete;
  // Shuts down, if that has not happened yet.
  ~ApartmentHost();

  // Lets the driver object go on its apartment, stops the apartment and
  // joins its thread; later calls are dropped. Runs before the process's
  // static objects are destroyed (an exit handler), since the driver's
  // transfer form and the apartment are such objects and must outlive the
  // thread that uses them.
  void Shutdown();

  // Why the driver object could not be made, if it could not.
  const std::optional<std::string>& creation_error() const { return creation_error_; }
  // The mount the driver object works for; none when it could not be made.
  std::optional<int> mount() const { return mount_; }

  template <class Work, class Done>
  void Call(Work work, Done done) {
    using Result = std::invoke_result_t<Work&, driver::Telescope&>;
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    if (stopped_) return;
    apartment_->PostCall([this, work = std::move(work), done = std::move(done)]() mutable {
      Outcome<Value> outcome = RunOnApartment<Value>(work);
      Deliver([done = std::move(done), outcome = std::move(outcome)]() mutable {
        done(std::move(outcome));
      });
    });
  }

  // Like Call, but after every earlier call of this kind has ended.
  template <class Work, class Done>
  void CallInTurn(Work work, Done done) {
    using Result = std::invoke_result_t<Work&, driver::Telescope&>;
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    if (stopped_) return;
    auto shared_done = std::make_shared<Done>(std::move(done));
    Turn turn;
    turn.run = [this, work = std::move(work), shared_done]() mutable {
      Outcome<Value> outcome = RunOnApartment<Value>(work);
      Deliver([shared_done, outcome = std::move(outcome)]() mutable {
        (*shared_done)(std::move(outcome));
      });
    };
    turn.cancel = [this, shared_done](const std::string& why) {
      Outcome<Value> outcome;
      outcome.error = why;
      outcome.connected = scope_ && scope_->GetConnected();
      Deliver([shared_done, outcome = std::move(outcome)]() mutable {
        (*shared_done)(std::move(outcome));
      });
    };
    apartment_->PostCall([this, turn = std::move(turn)]() mutable {
      turns_.push_back(std::move(turn));
      if (!turn_running_) RunTurns();
    });
  }
  // The calls of CallInTurn not yet started end with this error.
  void CancelTurns(std::string why) {
    if (stopped_) return;
    apartment_->PostCall([this, why = std::move(why)] {
      for (Turn& turn : std::exchange(turns_, {})) turn.cancel(why);
    });
  }

  // Runs work on the apartment and waits for it: only for start-up, before
  // INDI's loop has anything else to do, and for work that does not reach
  // the controller. Empty when it raised or did not end within the bound.
  template <class Work>
  auto CallAndWait(Work work) {
    using Result = std::invoke_result_t<Work&, driver::Telescope&>;
    auto outcome = std::make_shared<Outcome<Result>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    apartment_->PostCall([this, work = std::move(work), outcome, finished]() mutable {
      *outcome = RunOnApartment<Result>(work);
      finished->set_value();
    });
    if (future.wait_for(kStartupBound) != std::future_status::ready) {
      return Outcome<Result>{std::nullopt, "the driver did not answer in time", false};
    }
    return *outcome;
  }

 private:
  static constexpr std::chrono::seconds kStartupBound{30};

  struct Turn {
    std::function<void()> run;
    std::function<void(const std::string&)> cancel;
  };
  // On the apartment: runs the turns one after another, in this fiber.
  void RunTurns();

  template <class Value, class Work>
  Outcome<Value> RunOnApartment(Work& work) {
    Outcome<Value> outcome;
    // The call's own hold: a shutdown may let the object go meanwhile.
    const std::shared_ptr<driver::Telescope> scope = scope_;
    try {
      if (!scope) throw std::runtime_error(creation_error_.value_or("no driver object"));
      if constexpr (std::is_same_v<Value, std::monostate>) {
        work(*scope);
        outcome.value.emplace();
      } else {
        outcome.value.emplace(work(*scope));
      }
    } catch (const automation::ComError& error) {
      outcome.error = error.description();
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    outcome.connected = scope && scope->GetConnected();
    return outcome;
  }

  // Queues a completion for INDI's loop and wakes it; callable from any thread.
  void Deliver(std::function<void()> completion);
  // INDI's loop: the pipe is readable.
  static void OnWake(int fd, void* self);
  void RunCompletions();

  platform::Apartment* apartment_ = nullptr;
  std::shared_ptr<driver::Telescope> scope_;  // touched on the apartment thread only
  std::deque<Turn> turns_;                    // the apartment thread's only
  bool turn_running_ = false;
  std::optional<std::string> creation_error_;
  std::optional<int> mount_;  // written before the constructor returns, then only read
  std::thread thread_;
  bool stopped_ = false;  // INDI's loop only
  int wake_read_ = -1;
  int wake_write_ = -1;
  int wake_callback_ = -1;
  std::mutex completions_mutex_;
  std::deque<std::function<void()>> completions_;
};

}  // namespace torvik::indi
