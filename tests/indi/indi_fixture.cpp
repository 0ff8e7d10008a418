#include "indi_fixture.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/test_profile.hpp"

extern char** environ;

namespace torvik::indi::testing {
namespace {

// A port nothing listens on now, for indiserver, which takes only a port
// number. It is picked below the kernel's ephemeral range: a port the kernel
// handed out and took back would soon be handed to another test's server
// bound to port 0, and this test's client would then talk to that server.
std::uint16_t FreePort() {
  int ephemeral_low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeral_low;
  const int low = std::max(1024, ephemeral_low - 16384);
  const int high = std::max(low + 1, ephemeral_low - 1);
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port for indiserver");
}

// Reaps what is left of the group; true once none of it is left.
bool GroupGone(pid_t group) {
  int status = 0;
  while (true) {
    const pid_t reaped = ::waitpid(-group, &status, WNOHANG);
    if (reaped > 0) continue;
    return reaped < 0;  // ECHILD: nothing of the group is left
  }
}

}  // namespace

IndiTest::IndiTest() {
  options_.address = "127.0.0.1";
  options_.port = 0;
}

IndiTest::~IndiTest() {
  Stop();
  if (simulator_) simulator_->Stop();
}

void IndiTest::PrepareProfile() {
  // The driver outlives indiserver for a moment when the test ends; as the
  // subreaper this process gets it, and can tell when it has ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  simulator_ = std::make_unique<sim::Simulator>(options_);
  simulator_->Start();
  folder_ = torvik::testing::MakeTestProfile("torvik-indi-", simulator_->port());
  // A controller that stops answering is given up on after a second, not ten.
  torvik::testing::WriteDriverSetting("Request Timeout", "1000");
  std::filesystem::create_directories(folder_ / "home");
}

void IndiTest::Start() {
  PrepareProfile();
  SpawnServer({TORVIK_INDI_DRIVER});
  ASSERT_TRUE(client_->WaitFor([](const IndiElement& element) {
    return element.tag == "defTextVector" && element.name == "DEVICE_ADDRESS";
  })) << "the driver did not define its connection options";
}

void IndiTest::StartServerWithFifo() {
  fifo_ = folder_ / "indiserver.fifo";
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO");
  SpawnServer({"-f", fifo_.string()});
}

void IndiTest::StartDrivers(const std::vector<std::string>& devices) {
  std::string lines;
  for (const std::string& device : devices) {
    lines += std::string("start ") + TORVIK_INDI_DRIVER + " -n \"" + device + "\"\n";
  }
  // indiserver has the FIFO open for reading by the time its port answers;
  // an open that finds no reader yet is tried again, for a while.
  int fd = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) throw std::runtime_error("indiserver does not read its FIFO");
  // One write, far below PIPE_BUF: indiserver reads every line at once.
  const ssize_t written = ::write(fd, lines.data(), lines.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(lines.size())) {
    throw std::runtime_error("cannot write to indiserver's FIFO");
  }
}

void IndiTest::SpawnServer(const std::vector<std::string>& tail) {
  const std::uint16_t port = FreePort();
  const std::string port_text = std::to_string(port);
  const std::string socket_name = "torvik-indi-test-" + port_text;
  std::vector<std::string> arguments = {TORVIK_INDISERVER, "-r", "0",      "-u",
                                        socket_name,       "-p", port_text};
  arguments.insert(arguments.end(), tail.begin(), tail.end());
  std::vector<std::string> environment = {
      "TORVIK_PROFILE=" + (folder_ / "profile.toml").string(),
      "HOME=" + (folder_ / "home").string(),
  };
  environment.insert(environment.end(), environment_.begin(), environment_.end());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("TORVIK_PROFILE=", 0) != 0 && text.rfind("HOME=", 0) != 0) {
      environment.push_back(text);
    }
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // A process group of its own, so that the driver indiserver starts is
  // ended with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned =
      ::posix_spawn(&server_, TORVIK_INDISERVER, nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start indiserver");

  client_ = std::make_unique<IndiClient>(port);
  client_->GetProperties();
}

void IndiTest::Stop() {
  client_.reset();
  StopServer();
}

void IndiTest::StartConnected() {
  Start();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t mark = client_->Mark();
  client_->SetSwitch(kDevice, "CONNECTION", {{"CONNECT", true}});
  ASSERT_TRUE(client_->WaitForState("CONNECTION", "Ok", mark)) << "CONNECTION did not become Ok";
  ASSERT_TRUE(client_->WaitForState("EQUATORIAL_EOD_COORD", "Ok", mark))
      << "no coordinates after connecting";
}

void IndiTest::StopServer() {
  if (server_ < 0) return;
  // indiserver first; the driver then reads the end of its input and exits
  // on its own, running its shutdown. What is left after a while is killed.
  ::kill(server_, SIGTERM);
  int status = 0;
  ::waitpid(server_, &status, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!GroupGone(server_) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!GroupGone(server_)) {
    ADD_FAILURE() << "the driver did not end after indiserver";
    ::kill(-server_, SIGKILL);
    while (!GroupGone(server_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server_ = -1;
}

std::vector<std::string> IndiTest::Commands() const {
  std::vector<std::string> commands;
  for (const auto& entry : simulator_->journal().Entries()) commands.push_back(entry.command);
  return commands;
}

std::optional<sim::JournalEntry> IndiTest::FindCommand(const std::string& prefix,
                                                       std::size_t from) const {
  const auto entries = simulator_->journal().Entries();
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (entries[i].command.rfind(prefix, 0) == 0) return entries[i];
  }
  return std::nullopt;
}

std::string IndiTest::ProfileValue(const std::string& name) const {
  return torvik::testing::ReadDriverSetting(name);
}

}  // namespace torvik::indi::testing
