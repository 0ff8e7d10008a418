// A small INDI client for the tests: INDI's XML protocol over a TCP socket
// to indiserver on loopback. A reader thread splits what arrives into
// top-level elements (defXVector, setXVector, delProperty, message), keeps
// every one in order, and tracks the latest values and state of each
// property. Waits are bounded; the bound only ends a test that would hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace torvik::indi::testing {

inline constexpr std::chrono::seconds kIndiHangGuard{20};

struct IndiElement {
  std::string tag;  // "setNumberVector", "defSwitchVector", "delProperty", "message"
  std::string device;
  std::string name;   // the property; empty for a message
  std::string state;  // "Idle", "Ok", "Busy", "Alert"; empty when not given
  std::string message;
  std::map<std::string, std::string> values;  // by member name, text trimmed

  bool IsUpdate() const;  // a def or set of a property
  double Number(const std::string& member) const;
  bool SwitchOn(const std::string& member) const { return Value(member) == "On"; }
  std::string Value(const std::string& member) const;
};

// Splits complete top-level elements off the front of `buffer`; what is
// left is the start of an element still arriving.
std::vector<IndiElement> TakeElements(std::string& buffer);

class IndiClient {
 public:
  using Predicate = std::function<bool(const IndiElement&)>;

  // Connects to 127.0.0.1:port, retrying until the server listens.
  explicit IndiClient(std::uint16_t port);
  IndiClient(const IndiClient&) = delete;
  IndiClient& operator=(const IndiClient&) = delete;
  ~IndiClient();

  void Send(const std::string& xml);
  void GetProperties();
  void SetSwitch(const std::string& device, const std::string& property,
                 const std::vector<std::pair<std::string, bool>>& members);
  void SetNumber(const std::string& device, const std::string& property,
                 const std::vector<std::pair<std::string, double>>& members);
  void SetText(const std::string& device, const std::string& property,
               const std::vector<std::pair<std::string, std::string>>& members);

  // Everything received so far; a mark to wait from.
  std::size_t Mark() const;
  // The first element from `from` on that satisfies the predicate.
  std::optional<IndiElement> WaitFor(const Predicate& predicate, std::size_t from = 0,
                                     std::chrono::milliseconds limit = kIndiHangGuard);
  // The first update of the property, from `from` on, in the given state.
  std::optional<IndiElement> WaitForState(const std::string& property, const std::string& state,
                                          std::size_t from = 0,
                                          std::chrono::milliseconds limit = kIndiHangGuard);
  // The property's delProperty, from `from` on.
  bool WaitForDeletion(const std::string& property, std::size_t from = 0,
                       std::chrono::milliseconds limit = kIndiHangGuard);
  // The property as the latest def and sets left it; empty if never defined
  // or deleted since.
  std::optional<IndiElement> Current(const std::string& property) const;
  std::vector<IndiElement> Received() const;

 private:
  void ReadLoop();

  int socket_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<IndiElement> received_;
  std::map<std::string, IndiElement> current_;
  bool closed_ = false;
};

}  // namespace torvik::indi::testing
