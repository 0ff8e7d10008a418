/*
 * Answers message boxes and opens links for a program that may have no screen, through one
 * replaceable service. Callers reach it with CurrentUserInterface, which returns what a live
 * ScopedUserInterface has installed, or else a headless fallback. The headless and desktop
 * variants both answer a box with DefaultAnswer and log it; for a link, the desktop one starts a
 * process, trying the ShellOpenCommands list in order until one starts. The scripted variant
 * records requests and replays queued answers.
 */
#include "platform/user_interface.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "automation/com_error.hpp"
#include "platform/log.hpp"

extern char** environ;

namespace torvik::platform {
namespace {

// Not owned; null selects the headless fallback.
UserInterface* g_current_ui = nullptr;

std::string_view ResultName(MsgBoxResult result) {
  switch (result) {
    case MsgBoxResult::Ok:
      return "OK";
    case MsgBoxResult::Cancel:
      return "Cancel";
    case MsgBoxResult::Abort:
      return "Abort";
    case MsgBoxResult::Retry:
      return "Retry";
    case MsgBoxResult::Ignore:
      return "Ignore";
    case MsgBoxResult::Yes:
      return "Yes";
    case MsgBoxResult::No:
      return "No";
  }
  // Reached only by a number cast to the enum that matches none of its names.
  return "?";
}

// Line breaks inside a box's text would split the log line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

MsgBoxResult DefaultAnswer(MsgBoxButtons buttons) {
  switch (buttons) {
    case MsgBoxButtons::Ok:
    case MsgBoxButtons::OkCancel:
      return MsgBoxResult::Ok;
    case MsgBoxButtons::AbortRetryIgnore:
      return MsgBoxResult::Abort;
    case MsgBoxButtons::YesNoCancel:
    case MsgBoxButtons::YesNo:
      return MsgBoxResult::Yes;
    case MsgBoxButtons::RetryCancel:
      return MsgBoxResult::Retry;
  }
  return MsgBoxResult::Ok;
}

MsgBoxResult HeadlessUserInterface::MessageBox(const MessageBoxRequest& request) {
  const MsgBoxResult answer = DefaultAnswer(request.buttons);
  LogLine("message box \"" + OneLine(request.title) + "\": " + OneLine(request.text) + " -> " +
          std::string(ResultName(answer)));
  return answer;
}

void HeadlessUserInterface::ShellOpen(const std::string& target) {
  LogLine("open " + OneLine(target));
}

MsgBoxResult DesktopUserInterface::MessageBox(const MessageBoxRequest& request) {
  return HeadlessUserInterface().MessageBox(request);
}

std::vector<std::vector<std::string>> ShellOpenCommands(std::string_view browser,
                                                        const std::string& target) {
  std::vector<std::vector<std::string>> commands;
  // An entry without words, as between the colons of "a::b", adds no command. For "a:b -n %s" and
  // target T the list becomes a T, then b -n T, then xdg-open T.
  while (!browser.empty()) {
    const std::size_t colon = browser.find(':');
    const std::string_view entry = browser.substr(0, colon);
    browser = colon == std::string_view::npos ? std::string_view() : browser.substr(colon + 1);
    // Words split at blanks, no shell: a target is never read as a command.
    std::vector<std::string> words;
    bool placed = false;
    std::size_t at = 0;
    while (at < entry.size()) {
      const std::size_t start = entry.find_first_not_of(' ', at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(entry.find(' ', start), entry.size());
      std::string word(entry.substr(start, end - start));
      if (const std::size_t mark = word.find("%s"); mark != std::string::npos) {
        // Splitting is already done here, so a target with blanks stays one argument. Only the
        // first "%s" of a word is replaced, and one inside the target is left alone.
        word.replace(mark, 2, target);
        placed = true;
      }
      words.push_back(std::move(word));
      at = end;
    }
    if (words.empty()) continue;
    if (!placed) words.push_back(target);
    commands.push_back(std::move(words));
  }
  commands.push_back({"xdg-open", target});
  return commands;
}

void DesktopUserInterface::ShellOpen(const std::string& target) {
  const char* browser = std::getenv("BROWSER");
  std::string failures;
  for (const auto& words : ShellOpenCommands(browser != nullptr ? browser : "", target)) {
    std::vector<char*> argv;
    // argv borrows the strings in words, which must stay alive and unchanged until the spawn call
    // returns; the null entry marks the end of the list.
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
      failures += (failures.empty() ? "" : "; ") + words[0] + ": " + std::strerror(error);
      continue;
    }
    // A browser started directly runs until the user quits it, so nothing
    // waits for it here; a thread of its own collects its exit, and a
    // launcher that gave up says so in the log.
    std::thread([pid, name = words[0]] {
      int status = 0;
      // The wait is retried when a signal interrupts it, since giving up then would leave the
      // exited child uncollected.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LogLine("open: " + name + " ended with status " + std::to_string(WEXITSTATUS(status)));
      }
    }).detach();
    // The first command that starts ends the search, even if it exits with an error later.
    return;
  }
  throw automation::ComError(automation::kRtFileNotFound, std::string(automation::kErrorSource),
                             "No browser could be started to open " + OneLine(target) + " (" +
                                 failures + "). Set BROWSER or install xdg-utils.");
}

MsgBoxResult ScriptedUserInterface::MessageBox(const MessageBoxRequest& request) {
  // The order matters: the box is already in boxes() when the callback runs, and the answer is
  // taken after it, so the callback can still queue the answer for this very box.
  boxes_.push_back(request);
  if (while_open_) while_open_(request);
  if (answers_.empty()) return DefaultAnswer(request.buttons);
  const MsgBoxResult answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void ScriptedUserInterface::ShellOpen(const std::string& target) {
  opened_.push_back(target);
}

UserInterface& CurrentUserInterface() {
  if (g_current_ui != nullptr) return *g_current_ui;
  static HeadlessUserInterface headless;
  return headless;
}

// Scopes nest by each remembering the one before, so they must end in reverse order of creation,
// and ui must outlive its scope.
ScopedUserInterface::ScopedUserInterface(UserInterface& ui) : previous_(g_current_ui) {
  g_current_ui = &ui;
}

ScopedUserInterface::~ScopedUserInterface() {
  g_current_ui = previous_;
}

}  // namespace torvik::platform
