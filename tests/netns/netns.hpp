// Two hosts on one cable, made inside this machine: a network namespace for
// the driver's computer and one for the hand controller's, joined by a veth
// pair, with the faults a field link has put on the controller's end by
// nftables rules. The namespaces, their addresses and their rules exist only
// for the test that made them and go with it; nothing reaches any other
// network.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace torvik::netns {

// The addresses on the cable. They exist only inside the two namespaces.
inline constexpr const char* kDriverAddress = "10.213.0.1";
inline constexpr const char* kControllerAddress = "10.213.0.2";

// Why these tests cannot run here (not root, no `ip` or `nft`, namespaces
// refused), or empty when they can. `switched_on`: also when TORVIK_NETNS
// is not 1 (the faults' cases, which take longer and wait for the driver's
// reconnect); TORVIK_NETNS=0 turns every case off.
std::string WhyNotHere(bool switched_on);

// The full path of a program on PATH, or empty.
std::string FindProgram(const std::string& name);

// Runs a program to its end; throws std::runtime_error with its stderr when
// it fails.
void MustRun(const std::string& program, const std::vector<std::string>& arguments);

// How the two ends are joined: a veth pair, or a veth to each end from a
// third namespace where a VDE hub and wirefilter carry the packets between
// two bridges, so that the wire can delay them (the kernel here has no
// netem).
enum class Wire { Direct, Filtered };

class Cable {
 public:
  // Makes both namespaces (named after this process and `tag`), the veth
  // pair and the addresses; loopback is up in both. Throws
  // std::runtime_error when any step fails, after undoing the others.
  explicit Cable(const std::string& tag, Wire wire = Wire::Direct);
  ~Cable();
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;

  const std::string& driver_side() const { return driver_; }
  const std::string& controller_side() const { return controller_; }

  // Moves the calling thread, and the threads it starts afterwards, into
  // the driver's namespace; Leave brings it back.
  void Enter();
  void Leave();

  // Each direction drops `percent` of its packets at the controller's end,
  // at random.
  void Loss(int percent);
  // Both directions drop everything, silently: no RST, no ICMP, no FIN.
  void Partition();
  // Each direction holds every packet `ms` milliseconds, give or take
  // `jitter` (a filtered wire only).
  void Delay(int ms, int jitter);
  // Lifts whatever fault is in force.
  void Heal();

  // The command line that runs `program` in the controller's or the
  // driver's namespace (for ChildProcess).
  std::vector<std::string> InController(std::vector<std::string> command) const;
  std::vector<std::string> InDriver(std::vector<std::string> command) const;
  const std::string& ip() const { return ip_; }

 private:
  void Rules(const std::string& verdicts);
  // Ends the wire's daemons and removes the namespaces; safe on a cable
  // half made.
  void TakeDown();
  void MakeFilteredWire();
  // Starts wirefilter between the hub and the controller's bridge, with
  // wirefilter's delay argument ("MS+JITTER") unless empty; StopFilter
  // ends the one running, by its pid.
  void StartFilter(const std::string& delay);
  void StopFilter();

  std::string ip_;
  std::string nft_;
  std::string driver_;
  std::string controller_;
  std::string middle_;  // the filtered wire's namespace; empty for a direct one
  std::string wire_dir_;
  int home_ = -1;  // this thread's own namespace while entered
};

}  // namespace torvik::netns
