#include "netns/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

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

}  // namespace

std::string FindProgram(const std::string& name) {
  // Root's PATH has sbin; a test runner's may not.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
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
  const std::string probe = "tvprobe" + std::to_string(::getpid());
  const testing::RunResult made = testing::RunProgram(ip, {"netns", "add", probe});
  if (made.status != 0) return "network namespaces are not allowed here: " + made.err;
  testing::RunProgram(ip, {"netns", "delete", probe});
  return {};
}

Cable::Cable(const std::string& tag)
    : ip_(FindProgram("ip")),
      nft_(FindProgram("nft")),
      driver_("tv" + std::to_string(::getpid()) + tag + "d"),
      controller_("tv" + std::to_string(::getpid()) + tag + "c") {
  try {
    MustRun(ip_, {"netns", "add", driver_});
    MustRun(ip_, {"netns", "add", controller_});
    // The pair is made in the driver's namespace with its peer sent to the
    // controller's, so no interface ever shows in this machine's own.
    MustRun(ip_, {"-n", driver_, "link", "add", "cable0", "type", "veth", "peer", "name", "cable0",
                  "netns", controller_});
    MustRun(ip_,
            {"-n", driver_, "addr", "add", std::string(kDriverAddress) + "/30", "dev", "cable0"});
    MustRun(ip_, {"-n", controller_, "addr", "add", std::string(kControllerAddress) + "/30", "dev",
                  "cable0"});
    for (const std::string& side : {driver_, controller_}) {
      MustRun(ip_, {"-n", side, "link", "set", "lo", "up"});
      MustRun(ip_, {"-n", side, "link", "set", "cable0", "up"});
    }
  } catch (...) {
    testing::RunProgram(ip_, {"netns", "delete", driver_});
    testing::RunProgram(ip_, {"netns", "delete", controller_});
    throw;
  }
}

Cable::~Cable() {
  Leave();
  testing::RunProgram(ip_, {"netns", "delete", driver_});
  testing::RunProgram(ip_, {"netns", "delete", controller_});
}

void Cable::Enter() {
  if (home_ >= 0) return;
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + driver_;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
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
  if (!verdicts.empty()) {
    rules += std::string("table inet ") + kTable + " {\n";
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
  MustRun(ip_, {"netns", "exec", controller_, nft_, "-f", file.string()});
  std::filesystem::remove(file);
}

void Cable::Loss(int percent) {
  Rules("numgen random mod 100 < " + std::to_string(percent) + " drop");
}

void Cable::Partition() {
  Rules("drop");
}

void Cable::Heal() {
  Rules("");
}

std::vector<std::string> Cable::InController(std::vector<std::string> command) const {
  command.insert(command.begin(), {"netns", "exec", controller_});
  return command;
}

std::vector<std::string> Cable::InDriver(std::vector<std::string> command) const {
  command.insert(command.begin(), {"netns", "exec", driver_});
  return command;
}

}  // namespace torvik::netns
