#include "platform/user_interface.hpp"

#include <string_view>

#include "platform/log.hpp"

namespace torvik::platform {
namespace {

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

MsgBoxResult ScriptedUserInterface::MessageBox(const MessageBoxRequest& request) {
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

ScopedUserInterface::ScopedUserInterface(UserInterface& ui) : previous_(g_current_ui) {
  g_current_ui = &ui;
}

ScopedUserInterface::~ScopedUserInterface() {
  g_current_ui = previous_;
}

}  // namespace torvik::platform
