// The bash completion script run by bash itself, as a shell runs it on
// Tab: the words so far in COMP_WORDS, the offers read from COMPREPLY.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"

namespace torvik::testing {
namespace {

// Runs the completion function in a fresh bash and returns what it offers. The program itself is
// COMP_WORDS[0], so the number of words is also the index of the last one, the word being
// completed: {"get", "rightasc"} gives COMP_CWORD=2. Words are put in single quotes and must not
// contain one.
std::vector<std::string> Offers(const std::vector<std::string>& words) {
  std::string script = "source '" TORVIK_BASH_COMPLETION "'; COMP_WORDS=('" TORVIK_BINARY "'";
  for (const std::string& word : words) script += " '" + word + "'";
  script += "); COMP_CWORD=" + std::to_string(words.size()) +
            "; _torvik; for offer in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$offer\"; done";
  const RunResult result = RunProgram("/bin/bash", {"--norc", "-c", script});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> offers;
  std::string line;
  for (const char c : result.out) {
    if (c == '\n') {
      // A moved-from string has no guaranteed content, hence the clear that follows.
      offers.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  return offers;
}

TEST(CliCompletion, SettingNamesCompletedOnlyInTheirOwnCase) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offers;
  };
  // Typed text matches whatever its case, and "ipa" and "ip-add" both find "IP Address". Offers
  // come back in the setting's own spelling, with the space escaped.
  const Case cases[] = {
      {{"profile", "get", "ipa"}, {"IP\\ Address"}},
      {{"profile", "set", "ip-add"}, {"IP\\ Address"}},
      {{"profile", "set", "POLL"}, {"Polling\\ Interval"}},
      {{"profile", "get", "Polling"}, {"Polling\\ Interval"}},
      {{"get", "rightasc"}, {"RightAscension", "RightAscensionRate"}},
      {{"call", "ABORTs"}, {"AbortSlew"}},
      {{"profile", "get", "nothing-like-it"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(Offers(c.words), c.offers);
  }
}

}  // namespace
}  // namespace torvik::testing
