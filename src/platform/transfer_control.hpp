// The transfer control: an asynchronous HTTP client on the apartment's
// event loop, in the shape of the Internet transfer control that the
// request cycle was written for. Execute starts a request and returns at
// once; progress arrives as StateChanged events while the apartment is
// pumped; StillExecuting stays true until the request has ended; GetChunk
// hands out the body; Cancel drops whatever is under way.
//
// A request that takes longer than the request time-out ends in the error
// state with ResponseCode 35761. The controller's address is a bare IPv4
// address, so a URL without a port goes to the default port setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/apartment.hpp"

namespace torvik::platform {

// State numbers as the transfer control reports them.
inline constexpr std::int16_t kIcNone = 0;
inline constexpr std::int16_t kIcResolvingHost = 1;
inline constexpr std::int16_t kIcHostResolved = 2;
inline constexpr std::int16_t kIcConnecting = 3;
inline constexpr std::int16_t kIcConnected = 4;
inline constexpr std::int16_t kIcRequesting = 5;
inline constexpr std::int16_t kIcRequestSent = 6;
inline constexpr std::int16_t kIcReceivingResponse = 7;
inline constexpr std::int16_t kIcResponseReceived = 8;
inline constexpr std::int16_t kIcError = 11;
inline constexpr std::int16_t kIcResponseCompleted = 12;

// Error numbers: thrown by Execute, or given by ResponseCode after the
// error state.
inline constexpr std::int32_t kInetUrlMalformed = 35752;
inline constexpr std::int32_t kInetProtocolNotSupported = 35753;
inline constexpr std::int32_t kInetCannotConnect = 35754;
inline constexpr std::int32_t kInetHostNotFound = 35755;
inline constexpr std::int32_t kInetInvalidOperation = 35756;
inline constexpr std::int32_t kInetTransferFailed = 35757;
inline constexpr std::int32_t kInetTimedOut = 35761;
inline constexpr std::int32_t kInetStillExecuting = 35764;

class TransferControl {
 public:
  struct Options {
    std::chrono::milliseconds request_timeout{10'000};
    std::uint16_t default_port = 80;
    // What is kept of a body; the rest is not read. GetChunk callers take
    // 4096 bytes, so this only has to be comfortably more.
    std::size_t max_body = 64 * 1024;
  };
  using StateChangedHandler = std::function<void(std::int16_t state)>;

  explicit TransferControl(Apartment& apartment = Apartment::Current());
  TransferControl(Apartment& apartment, Options options);
  TransferControl(const TransferControl&) = delete;
  TransferControl& operator=(const TransferControl&) = delete;
  ~TransferControl();

  void OnStateChanged(StateChangedHandler handler);

  // Starts a request: "http://" host [":" port] "/" target. Throws ComError
  // for a malformed URL or verb and while a request is still executing.
  void Execute(std::string_view url, std::string_view verb = "GET");
  bool StillExecuting() const;
  // Opens a connection to the URL's host and port ahead of the next
  // Execute there, which then only has to send: for a request that must
  // reach the controller at a given moment. Only for an IPv4 address; at
  // most one such connection is kept, for at most the request time-out,
  // and it does not count as executing. Execute to another address drops
  // it. Throws as Execute does for a malformed URL.
  void Preconnect(std::string_view url);
  // The next `size` bytes of the body received so far. The data type (0
  // text, 1 bytes) makes no difference here.
  std::string GetChunk(std::size_t size, int data_type = 0);
  // Harmless when idle. No state change follows a cancel.
  void Cancel();

  // After the error state: its number and text; 0 and "" otherwise.
  std::int32_t ResponseCode() const;
  std::string ResponseInfo() const;
  // The HTTP status of the latest response whose header was read; 0
  // before one has been.
  unsigned StatusCode() const;

  Options& options();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace torvik::platform
