// The torvik program run as a user runs it: a child process with its
// standard output and error on pipes, read by a thread of the harness so
// that a chatty child never blocks. Every wait is bounded by a guard that
// only ends a test that would otherwise hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvik::testing {

inline constexpr std::chrono::seconds kProcessGuard{30};

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // `arguments` follow the program's name; `environment` adds to or
  // replaces variables of this process's environment.
  ChildProcess(std::string program, std::vector<std::string> arguments,
               std::map<std::string, std::string> environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void Signal(int signal_number);
  // The first line of standard output, from the start, that `match`
  // accepts; nothing if the child ends or the guard passes first.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds guard = kProcessGuard);
  std::vector<std::string> Lines() const;
  // Waits for the exit (killing the child at the guard) and for the end of
  // both outputs.
  RunResult Wait(std::chrono::milliseconds guard = kProcessGuard);

 private:
  void Read();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_text_;
  std::string err_text_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<int> status_;
};

// Runs to the end and returns what it said.
RunResult RunProgram(const std::string& program, std::vector<std::string> arguments,
                     std::map<std::string, std::string> environment = {});

}  // namespace torvik::testing
