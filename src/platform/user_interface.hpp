// Message boxes and the shell's "open", behind a service that can be
// replaced: a server has no screen, so the default answers every box with
// its default button and logs it; tests script the answers and read back
// what was shown.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::platform {

enum class MsgBoxButtons { Ok, OkCancel, AbortRetryIgnore, YesNoCancel, YesNo, RetryCancel };
enum class MsgBoxIcon { None, Error, Question, Exclamation, Information };
enum class MsgBoxResult { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

struct MessageBoxRequest {
  std::string text;
  std::string title;
  MsgBoxButtons buttons = MsgBoxButtons::Ok;
  MsgBoxIcon icon = MsgBoxIcon::None;
  std::string help_file;
  std::int32_t help_context = 0;
};

// The first button of a box is its default, as on Windows.
MsgBoxResult DefaultAnswer(MsgBoxButtons buttons);

class UserInterface {
 public:
  UserInterface() = default;
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;
  virtual ~UserInterface() = default;

  // Modal: returns when the user has answered.
  virtual MsgBoxResult MessageBox(const MessageBoxRequest& request) = 0;
  // Opens a web address or a "mailto:" link the way the desktop would.
  virtual void ShellOpen(const std::string& target) = 0;
};

class HeadlessUserInterface final : public UserInterface {
 public:
  MsgBoxResult MessageBox(const MessageBoxRequest& request) override;
  void ShellOpen(const std::string& target) override;
};

// A user at a desktop: boxes are still answered with their default (a
// program run from a terminal has no window to draw them in), but the
// shell's "open" starts the user's browser or mail program: each command of
// $BROWSER in turn (colon-separated, "%s" standing for the target, else the
// target added at the end), then xdg-open. The program runs on by itself;
// ShellOpen raises automation::ComError only when none could be started.
class DesktopUserInterface final : public UserInterface {
 public:
  MsgBoxResult MessageBox(const MessageBoxRequest& request) override;
  void ShellOpen(const std::string& target) override;
};

// The commands DesktopUserInterface tries for `target`, in order, each as
// its argument list: $BROWSER's (`browser`, as the variable reads), then
// xdg-open.
std::vector<std::vector<std::string>> ShellOpenCommands(std::string_view browser,
                                                        const std::string& target);

// For tests: records every box and link, answers from a queue (the default
// button once the queue is empty), and can run a callback while a box is
// open, which is when a modal box's message loop lets other events run.
class ScriptedUserInterface final : public UserInterface {
 public:
  MsgBoxResult MessageBox(const MessageBoxRequest& request) override;
  void ShellOpen(const std::string& target) override;

  void QueueAnswer(MsgBoxResult answer) { answers_.push_back(answer); }
  void WhileOpen(std::function<void(const MessageBoxRequest&)> callback) {
    while_open_ = std::move(callback);
  }
  const std::vector<MessageBoxRequest>& boxes() const { return boxes_; }
  const std::vector<std::string>& opened() const { return opened_; }
  void Clear() {
    boxes_.clear();
    opened_.clear();
    answers_.clear();
  }

 private:
  std::vector<MessageBoxRequest> boxes_;
  std::vector<std::string> opened_;
  std::deque<MsgBoxResult> answers_;
  std::function<void(const MessageBoxRequest&)> while_open_;
};

UserInterface& CurrentUserInterface();

// Installs a user interface for the life of this object.
class ScopedUserInterface {
 public:
  explicit ScopedUserInterface(UserInterface& ui);
  ScopedUserInterface(const ScopedUserInterface&) = delete;
  ScopedUserInterface& operator=(const ScopedUserInterface&) = delete;
  ~ScopedUserInterface();

 private:
  UserInterface* previous_;
};

}  // namespace torvik::platform
