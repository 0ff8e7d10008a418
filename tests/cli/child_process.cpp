/*
 * Starts a program with its standard output and error on two pipes and collects both from a reader
 * thread. The thread appends to the shared texts and lines under mutex_ and signals changed_;
 * WaitForLine and Wait sleep on that condition until a line matches, the output ends or the time
 * runs out. status_ is set once Wait has reaped the child, and from then on its pid is no longer
 * signalled.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace torvik::testing {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> arguments,
                           std::map<std::string, std::string> environment) {
  int out[2];
  int err[2];
  // Close-on-exec, so that only the child's 1 and 2 hold the pipes open: a
  // grandchild that stays (a tmux server) must not keep the harness from
  // seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so they stay open in the child while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (environment.find(name) == environment.end()) variables.push_back(text);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  // Pointers are taken only after the list is complete, since a growing vector moves its strings
  // and would leave them dangling.
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  // posix_spawn returns the error number instead of setting errno. The destructor does not run
  // when a constructor throws, so the read ends are closed here.
  if (spawned != 0) {
    pid_ = -1;
    ::close(out_);
    ::close(err_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  reader_ = std::thread([this] { Read(); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_);
  ::close(err_);
}

void ChildProcess::Read() {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got <= 0) {
        fd.fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      if (fd.fd == out_) {
        out_text_.append(buffer, static_cast<std::size_t>(got));
        // The search resumes after the lines already stored, each counted with its newline. With
        // "ab\ncd" read, lines_ holds "ab" and start is 3; when "e\n" arrives, the search from 3
        // finds "cde". A last line without a newline stays in out_text_ only.
        std::size_t start = 0;
        for (const auto& line : lines_) start += line.size() + 1;
        std::size_t newline = 0;
        while ((newline = out_text_.find('\n', start)) != std::string::npos) {
          lines_.push_back(out_text_.substr(start, newline - start));
          start = newline + 1;
        }
      } else {
        err_text_.append(buffer, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<std::string> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds guard) {
  std::unique_lock lock(mutex_);
  std::size_t looked = 0;
  std::optional<std::string> found;
  // looked survives between wake-ups, so each line is tested once per call. The lines are tested
  // before ended_, so a match in the last output still counts. match runs with mutex_ held and
  // must not call back into this object.
  changed_.wait_for(lock, guard, [&] {
    for (; looked < lines_.size(); ++looked) {
      if (match(lines_[looked])) {
        found = lines_[looked];
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<std::string> ChildProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

RunResult ChildProcess::Wait(std::chrono::milliseconds guard) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, guard, [&] { return ended_; })) {
      lock.unlock();
      ::kill(pid_, SIGKILL);
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Joined before the lock is taken, because the reader needs mutex_ to finish.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  return {*status_, out_text_, err_text_};
}

RunResult RunProgram(const std::string& program, std::vector<std::string> arguments,
                     std::map<std::string, std::string> environment) {
  ChildProcess child(program, std::move(arguments), std::move(environment));
  return child.Wait();
}

}  // namespace torvik::testing
