#include "platform/user_interface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.hpp"

namespace torvik::platform {
namespace {

TEST(HeadlessUserInterface, AnswersWithTheDefaultButtonAndLogsTheBox) {
  std::vector<std::string> log;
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
  EXPECT_EQ(log[0], "message box \"Reset Hand Controller\": Is it okay?\\r\\nReally -> Yes");
  EXPECT_EQ(log[2], "open mailto:support@example.org");
}

TEST(ScriptedUserInterface, RecordsBoxesAndGivesTheChosenAnswers) {
  ScriptedUserInterface ui;
  ScopedUserInterface scope(ui);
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

}  // namespace
}  // namespace torvik::platform
