/*
 * Checks three ways of showing message boxes and opening links: one that answers by itself and
 * logs, one scripted by a test, and one that starts desktop programs. The headless one is observed
 * through a replaced log sink, and the scripted one is installed as the current interface for a
 * scope. The desktop one is checked first by the command list it builds and then by the error it
 * raises when no command can start. The sink and the environment variables are process-wide, so
 * the tests put them back.
 */
#include "platform/user_interface.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "automation/com_error.hpp"
#include "platform/log.hpp"

namespace torvik::platform {
namespace {

TEST(HeadlessUserInterface, AnswersWithTheDefaultButtonAndLogsTheBox) {
  std::vector<std::string> log;
  // The sink captures the local log by reference, so the previous sink must be restored before
  // this test returns.
  const LogSink previous = SetLogSink([&](std::string_view line) { log.emplace_back(line); });
  HeadlessUserInterface ui;
  EXPECT_EQ(ui.MessageBox({.text = "Is it okay?\r\nReally",
                           .title = "Reset Hand Controller",
                           .buttons = MsgBoxButtons::YesNo,
                           .icon = MsgBoxIcon::Question}),
            MsgBoxResult::Yes);
  EXPECT_EQ(ui.MessageBox({.text = "Done", .title = "Error"}), MsgBoxResult::Ok);
  ui.ShellOpen("mailto:support@example.org");
  SetLogSink(previous);
  ASSERT_EQ(log.size(), 3u);
  // The line break in the text is written as visible escapes, which keeps one box on one log line.
  EXPECT_EQ(log[0], "message box \"Reset Hand Controller\": Is it okay?\\r\\nReally -> Yes");
  EXPECT_EQ(log[2], "open mailto:support@example.org");
}

TEST(ScriptedUserInterface, RecordsBoxesAndGivesTheChosenAnswers) {
  ScriptedUserInterface ui;
  ScopedUserInterface scope(ui);
  // One answer is queued for two boxes: the first takes No, and the second falls back to its
  // default, Yes.
  ui.QueueAnswer(MsgBoxResult::No);
  int open_calls = 0;
  ui.WhileOpen([&](const MessageBoxRequest&) { ++open_calls; });
  EXPECT_EQ(CurrentUserInterface().MessageBox({.text = "a",
                                               .title = "t",
                                               .buttons = MsgBoxButtons::YesNo,
                                               .icon = MsgBoxIcon::Question}),
            MsgBoxResult::No);
  EXPECT_EQ(CurrentUserInterface().MessageBox(
                {.text = "b", .title = "t", .buttons = MsgBoxButtons::YesNo}),
            MsgBoxResult::Yes);
  ASSERT_EQ(ui.boxes().size(), 2u);
  EXPECT_EQ(ui.boxes()[0].icon, MsgBoxIcon::Question);
  EXPECT_EQ(ui.boxes()[1].text, "b");
  EXPECT_EQ(open_calls, 2);
}

TEST(DesktopShellOpen, TriesEachBrowserCommandThenXdgOpen) {
  using Commands = std::vector<std::vector<std::string>>;
  // The space shows that the URL stays one argument and is not split like the words of a browser
  // command.
  const std::string url = "http://127.0.0.1:5/a b";
  struct Case {
    const char* browser;
    Commands commands;
  };
  // Colons separate the commands and blank entries are skipped. "%s" is replaced by the URL, even
  // inside a word, so "%s." becomes the URL and a dot; without it the URL is added at the end.
  const Case cases[] = {
      {"", {{"xdg-open", url}}},
      {"firefox", {{"firefox", url}, {"xdg-open", url}}},
      {"chromium --new-window:w3m %s",
       {{"chromium", "--new-window", url}, {"w3m", url}, {"xdg-open", url}}},
      {"::  :links -g %s.", {{"links", "-g", url + "."}, {"xdg-open", url}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    EXPECT_EQ(ShellOpenCommands(c.browser, url), c.commands);
  }
}

TEST(DesktopShellOpen, RaisesWhenNoProgramCanBeStarted) {
  // Both values are copied, because a pointer from getenv may no longer be valid after setenv.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const char* browser = std::getenv("BROWSER");
  const std::string saved_browser = browser != nullptr ? browser : "";
  ::setenv("BROWSER", "/nonexistent/browser", 1);
  ::setenv("PATH", "/nonexistent", 1);
  DesktopUserInterface ui;
  // Keeps the error until the environment is restored; a failed assertion before that would leave
  // later tests with a broken PATH.
  std::optional<automation::ComError> raised;
  try {
    ui.ShellOpen("http://127.0.0.1:5/");
  } catch (const automation::ComError& error) {
    raised = error;
  }
  ::setenv("PATH", path.c_str(), 1);
  if (browser != nullptr) {
    ::setenv("BROWSER", saved_browser.c_str(), 1);
  } else {
    ::unsetenv("BROWSER");
  }
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->hresult(), automation::kRtFileNotFound);
  EXPECT_NE(raised->description().find("/nonexistent/browser"), std::string::npos);
  EXPECT_NE(raised->description().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace torvik::platform
