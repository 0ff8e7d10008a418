/*
 * Builds two network namespaces joined by a virtual cable, damages that cable on demand and clears
 * it all away, mostly by running `ip`, `nft` and the VDE tools as child processes. The constructor
 * makes namespaces, then the wire, then addresses, and hands a failure at any of these steps to
 * the same TakeDown the destructor uses. Loss, Partition and Heal each rewrite one nftables table
 * in the controller's namespace through Rules, while Delay restarts wirefilter in the middle one.
 * Enter and Leave move only the calling thread, so both belong on the same thread.
 */
#include "netns/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/child_process.hpp"

namespace torvik::netns {

namespace {

// The rules live in a table of their own so that lifting a fault is one
// delete that touches nothing else.
constexpr const char* kTable = "torvik_fault";

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Ends a daemon this harness started, by the pid it wrote, and waits (a
// little) for it to be gone.
void EndDaemon(const std::filesystem::path& pid_file) {
  // A missing or unreadable file yields no pid, so ending a daemon that never started does
  // nothing. Pids of 1 and below are refused because kill gives 0 and negative numbers a group
  // meaning, and 1 is init.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 1) return;
  ::kill(pid, SIGTERM);
  // Signal 0 only asks whether the process still exists. The wait is bounded at 200 rounds of 10
  // ms, about two seconds, after which the pid file goes whether or not the daemon has.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::filesystem::remove(pid_file);
}

}  // namespace

std::string FindProgram(const std::string& name) {
  // Root's PATH has sbin; a test runner's may not.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The standard folders come after PATH, so a program found on PATH wins. With PATH unset the
  // string starts with a colon, and the empty folder this gives is skipped below rather than read
  // as the current directory.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

void MustRun(const std::string& program, const std::vector<std::string>& arguments) {
  const testing::RunResult result = testing::RunProgram(program, arguments);
  if (result.status != 0) {
    throw std::runtime_error(program + " " + Joined(arguments) + " failed (" +
                             std::to_string(result.status) + "): " + result.err);
  }
}

// The checks run from cheapest to dearest, and the first that fails supplies the reason. With
// TORVIK_NETNS unset, a case passing `switched_on` false goes on to the root and program checks,
// while one passing true stops at the second test.
std::string WhyNotHere(bool switched_on) {
  const char* switch_text = std::getenv("TORVIK_NETNS");
  const std::string given = switch_text == nullptr ? "" : switch_text;
  if (given == "0") return "TORVIK_NETNS=0 turns the network-namespace tests off";
  if (switched_on && given != "1") {
    return "the field faults run with TORVIK_NETNS=1 (scripts/test-netns)";
  }
  if (::geteuid() != 0) return "making network namespaces needs root";
  const std::string ip = FindProgram("ip");
  if (ip.empty()) return "no `ip` (Debian's iproute2; scripts/install-deps installs it)";
  if (FindProgram("nft").empty()) return "no `nft` (Debian's nftables; scripts/install-deps)";
  // Being root is not enough inside some containers, so a namespace is really made and deleted.
  // The pid in its name keeps test processes running at once from colliding.
  const std::string probe = "tvprobe" + std::to_string(::getpid());
  const testing::RunResult made = testing::RunProgram(ip, {"netns", "add", probe});
  if (made.status != 0) return "network namespaces are not allowed here: " + made.err;
  testing::RunProgram(ip, {"netns", "delete", probe});
  return {};
}

// The names join the pid, the tag and a last letter for the side, so pid 123 with tag "x" gives
// tv123xd and tv123xc. Two cables alive in one process therefore need different tags.
Cable::Cable(const std::string& tag, Wire wire)
    : ip_(FindProgram("ip")),
      nft_(FindProgram("nft")),
      driver_("tv" + std::to_string(::getpid()) + tag + "d"),
      controller_("tv" + std::to_string(::getpid()) + tag + "c") {
  try {
    MustRun(ip_, {"netns", "add", driver_});
    MustRun(ip_, {"netns", "add", controller_});
    if (wire == Wire::Filtered) {
      MakeFilteredWire();
    } else {
      // The pair is made in the driver's namespace with its peer sent to
      // the controller's, so no interface ever shows in this machine's own.
      MustRun(ip_, {"-n", driver_, "link", "add", "cable0", "type", "veth", "peer", "name",
                    "cable0", "netns", controller_});
    }
    // A /30 holds exactly two host addresses, one for each end, and puts both on the same subnet,
    // so neither side needs a route added.
    MustRun(ip_,
            {"-n", driver_, "addr", "add", std::string(kDriverAddress) + "/30", "dev", "cable0"});
    MustRun(ip_, {"-n", controller_, "addr", "add", std::string(kControllerAddress) + "/30", "dev",
                  "cable0"});
    // Interfaces in a new namespace start down, loopback included, so a program talking to itself
    // there would fail without the first command.
    for (const std::string& side : {driver_, controller_}) {
      MustRun(ip_, {"-n", side, "link", "set", "lo", "up"});
      MustRun(ip_, {"-n", side, "link", "set", "cable0", "up"});
    }
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the half-made cable has to be
    // cleared here before the error goes on.
    TakeDown();
    throw;
  }
}

Cable::~Cable() {
  TakeDown();
}

// The order matters: the thread goes home first, so the commands below start from its own
// namespace, and the daemons end while their pid files still exist, before the directory and the
// namespaces go. The exit statuses of the deletes are ignored, since a namespace may never have
// been made.
void Cable::TakeDown() {
  Leave();
  if (!wire_dir_.empty()) {
    StopFilter();
    EndDaemon(std::filesystem::path(wire_dir_) / "hub.pid");
    std::filesystem::remove_all(wire_dir_);
  }
  testing::RunProgram(ip_, {"netns", "delete", driver_});
  testing::RunProgram(ip_, {"netns", "delete", controller_});
  if (!middle_.empty()) testing::RunProgram(ip_, {"netns", "delete", middle_});
}

void Cable::MakeFilteredWire() {
  // driver cable0 = dend [bridge wired + tapd] = hub = wirefilter = [tapc +
  // bridge wirec] cend = controller cable0
  middle_ = driver_.substr(0, driver_.size() - 1) + "m";
  // Both `middle_` and, below, `wire_dir_` are set before the thing they name is made, so TakeDown
  // knows what to clear if a later step throws.
  MustRun(ip_, {"netns", "add", middle_});
  wire_dir_ = (std::filesystem::temp_directory_path() / (middle_ + "-wire")).string();
  // A directory left under the same name by an earlier process with this pid could hold stale pid
  // files, which EndDaemon would believe.
  std::filesystem::remove_all(wire_dir_);
  std::filesystem::create_directories(wire_dir_);
  MustRun(ip_, {"-n", driver_, "link", "add", "cable0", "type", "veth", "peer", "name", "dend",
                "netns", middle_});
  MustRun(ip_, {"-n", controller_, "link", "add", "cable0", "type", "veth", "peer", "name", "cend",
                "netns", middle_});
  for (const char* bridge : {"wired", "wirec"}) {
    MustRun(ip_, {"-n", middle_, "link", "add", bridge, "type", "bridge"});
  }
  for (const char* tap : {"tapd", "tapc"}) {
    MustRun(ip_, {"-n", middle_, "tuntap", "add", "dev", tap, "mode", "tap"});
  }
  // Each bridge joins one cable end to one tap. The two bridges share no port, so a frame can
  // cross only through the hub and wirefilter, which is what lets the filter act on all of it.
  for (const auto& [port, bridge] : {std::pair{"dend", "wired"}, std::pair{"tapd", "wired"},
                                     std::pair{"cend", "wirec"}, std::pair{"tapc", "wirec"}}) {
    MustRun(ip_, {"-n", middle_, "link", "set", port, "master", bridge});
  }
  for (const char* link : {"lo", "dend", "cend", "wired", "wirec", "tapd", "tapc"}) {
    MustRun(ip_, {"-n", middle_, "link", "set", link, "up"});
  }
  const std::string hub = FindProgram("vde_switch");
  if (hub.empty() || FindProgram("wirefilter").empty()) {
    throw std::runtime_error("no vde_switch or wirefilter (Debian's vde2; scripts/install-deps)");
  }
  // The hub attaches to tapd, so both the bridges and the taps must exist by now, and its socket
  // must be there before wirefilter connects to it.
  MustRun(ip_, {"netns", "exec", middle_, hub, "--daemon", "--hub", "--tap", "tapd", "--sock",
                wire_dir_ + "/hub", "--pidfile", wire_dir_ + "/hub.pid"});
  StartFilter("");
}

void Cable::StartFilter(const std::string& delay) {
  std::vector<std::string> command{"netns",
                                   "exec",
                                   middle_,
                                   FindProgram("wirefilter"),
                                   "--daemon",
                                   "--pidfile",
                                   wire_dir_ + "/filter.pid",
                                   "-v",
                                   wire_dir_ + "/hub:tap://tapc"};
  if (!delay.empty()) command.insert(command.end(), {"-d", delay});
  MustRun(ip_, command);
}

void Cable::StopFilter() {
  EndDaemon(std::filesystem::path(wire_dir_) / "filter.pid");
}

// The delay is given on wirefilter's command line, so changing it means a new process: 50 and 10
// become "50+10". The link is cut for the moment between the stop and the start, while the hub and
// both bridges stay up.
void Cable::Delay(int ms, int jitter) {
  if (middle_.empty()) throw std::logic_error("a direct cable cannot delay");
  StopFilter();
  StartFilter(std::to_string(ms) + "+" + std::to_string(jitter));
}

void Cable::Enter() {
  // A second Enter must not overwrite `home_`, or the driver's namespace would be recorded as the
  // one to return to.
  if (home_ >= 0) return;
  // The thread's own entry is needed, because /proc/self would show the main thread's namespace.
  // Close-on-exec keeps both descriptors out of child processes.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + driver_;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // The reason is copied before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter " + path + ": " + why);
  }
  ::close(target);
}

void Cable::Leave() {
  if (home_ < 0) return;
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
  home_ = -1;
}

void Cable::Rules(const std::string& verdicts) {
  // Declaring the table first makes the delete safe when there is none, and
  // the whole file is applied at once, so no packet sees half a rule set.
  std::string rules = std::string("table inet ") + kTable + "\ndelete table inet " + kTable + "\n";
  // Each call replaces the earlier rules instead of adding to them: Loss(30) after Partition
  // leaves only the loss. With no verdicts the file ends after the delete, which is how Heal
  // works.
  if (!verdicts.empty()) {
    rules += std::string("table inet ") + kTable + " {\n";
    // One chain serves each direction, matching the interface a packet came in by or leaves by.
    // Naming cable0 spares loopback traffic in the controller's namespace.
    for (const char* hook : {"input", "output"}) {
      const char* device = std::string(hook) == "input" ? "iifname" : "oifname";
      rules += std::string("  chain ") + hook + " {\n    type filter hook " + hook +
               " priority -300; policy accept;\n    " + device + " \"cable0\" " + verdicts +
               "\n  }\n";
    }
    rules += "}\n";
  }
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / (controller_ + "-rules.nft");
  {
    FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    std::fputs(rules.c_str(), out);
    std::fclose(out);
  }
  // Tables belong to the network namespace nft runs in, so it is started inside the controller's
  // and the machine's own rules are not touched.
  MustRun(ip_, {"netns", "exec", controller_, nft_, "-f", file.string()});
  std::filesystem::remove(file);
}

void Cable::Loss(int percent) {
  // The generator yields 0 to 99, so 30 drops the packets that draw 0 to 29. Each chain draws for
  // itself, so a request and its reply face the loss separately.
  Rules("numgen random mod 100 < " + std::to_string(percent) + " drop");
}

void Cable::Partition() {
  Rules("drop");
}

void Cable::Heal() {
  Rules("");
}

// The result starts at "netns", without the program itself, so it is meant as the arguments to the
// path ip() returns.
std::vector<std::string> Cable::InController(std::vector<std::string> command) const {
  command.insert(command.begin(), {"netns", "exec", controller_});
  return command;
}

std::vector<std::string> Cable::InDriver(std::vector<std::string> command) const {
  command.insert(command.begin(), {"netns", "exec", driver_});
  return command;
}

}  // namespace torvik::netns
