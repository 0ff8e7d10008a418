// The simulated hand controller on the network: a real HTTP/1.1 server that
// answers each "GET /" + command the way the controller does, with a mount
// model behind it, a journal of every request and faults to inject.
//
//   sim::SimulatorOptions options;
//   options.clock = &manual_clock;             // tests step time themselves
//   sim::Simulator simulator(options);
//   simulator.Start();                         // binds; port 0 picks a free port
//   ... GET http://127.0.0.1:<simulator.port()>/getstatus ...
//   simulator.Stop();                          // or let the destructor do it
//
// Answers are pages whose comment carries the reply: <!--RA=05+34.5&...-->,
// <!--OK--> when there is nothing to report, <!--ERROR=UNKNOWN--> for an
// unknown command, ERROR=ARGUMENT for malformed arguments and ERROR=MODE for a
// command the state word does not allow. Other methods than GET get 405; HTTP
// that cannot be read gets 400 (431 for an oversized header, 413 for an
// oversized body) and the connection is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "sim/faults.hpp"
#include "sim/journal.hpp"
#include "sim/mount_model.hpp"

namespace torvik::sim {

struct SimulatorOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port, see Simulator::port()
  MountSettings mount;
  // Drives the mount model, the journal's timestamps and delay faults.
  platform::Clock* clock = &platform::SystemClock::Instance();
  std::vector<Fault> faults;
  // Network time-outs run on real time whatever the clock: they guard the
  // server against idle and slow clients, not part of what is simulated.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::size_t journal_capacity = 100'000;
  // Called on the server thread for each request, after it is journaled.
  Journal::Listener on_request;
};

class Simulator {
 public:
  // Throws std::invalid_argument for mount settings the controller could not hold.
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts serving on a thread of its own. Throws
  // boost::system::system_error when the address cannot be bound, and
  // std::logic_error when called a second time.
  void Start();
  // Stops serving, joins the thread and closes every connection; a hung
  // request's client then sees the connection end, and a new one is
  // refused. Safe to call again.
  void Stop();
  // After Stop: serves again on the same port, the mount as it was, as a
  // controller whose network went away and came back. Throws
  // std::logic_error when it was never started or is serving, and
  // boost::system::system_error when the port was taken meanwhile.
  void Resume();
  // The controller restarting: every connection closes (Stop, unless
  // stopped already), the mount stops where it is and is back in "INIT"
  // with its site, clock and guide speed, and it serves again on the same
  // port. Faults and the journal carry on.
  void Reboot();

  const std::string& address() const;
  // The bound port, once started.
  std::uint16_t port() const;

  const Journal& journal() const;
  MountSnapshot Mount() const;
  void SetFirmwareVersion(std::string version);
  // Faults in force; change them at any time.
  FaultTable& faults();
  // Requests whose answer a delay fault holds back at this moment.
  std::size_t DelayedRequests() const;

 private:
  // Binds the port (0: any) and starts the thread.
  void ServeOn(std::uint16_t port);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvik::sim
