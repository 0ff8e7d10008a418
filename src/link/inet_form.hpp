// The hidden form of the request cycle: it holds the process's one
// transfer control and owns the request watchdog's timer. It is loaded by
// the first creation of a driver object and stays for the life of the
// process.
//
// Each request keeps its own reply and end state in a PendingRequest, so a
// request that runs nested inside another one's wait can never hand its
// reply to the outer request: the outer one learns that its transfer was
// cancelled instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/transfer_control.hpp"

namespace torvik::link {

struct PendingRequest {
  std::int16_t state = 0;   // the last state its transfer reported
  std::string data;         // its reply, once completed
  unsigned status = 0;      // the reply's HTTP status, once completed
  bool ended = false;       // its transfer has stopped executing
  bool superseded = false;  // cancelled to make way for another request
  // When its sending began and when its answer began to arrive, on the
  // apartment clock's microsecond scale.
  std::optional<std::int64_t> sent_us;
  std::optional<std::int64_t> answered_us;
  // After the error state: the transfer control's number and text for it.
  std::int32_t error_number = 0;
  std::string error_text;
};

class InetForm {
 public:
  static constexpr std::uint32_t kWatchdogTimerId = 1;
  static constexpr std::int64_t kWatchdogPeriodMs = 3000;

  // Loads the form on first use; nothing happens when it is loaded.
  static void Load();
  static bool IsLoaded();
  static InetForm& Instance();  // loads it if need be
  static void Unload();         // tests only: as a new process has it

  platform::TransferControl& Inet1() { return inet1_; }

  // The request whose transfer runs now, if any.
  void Begin(PendingRequest& request) { active_ = &request; }
  void End(PendingRequest& request) {
    if (active_ == &request) active_ = nullptr;
  }
  // Cancels the transfer under way; the request it belonged to ends
  // superseded.
  void CancelTransfer();

  void StartWatchdog();
  void StopWatchdog();

  void Inet1_StateChanged(std::int16_t state);
  void WatchdogTimer();

 private:
  InetForm();

  platform::TransferControl inet1_;
  PendingRequest* active_ = nullptr;
};

}  // namespace torvik::link
