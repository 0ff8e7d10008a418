/*
 * Holds the one default diagnostics object of the process, built on its first use, and the key
 * rule that trace.cpp applies before it scrambles a record.
 */
#include "diag/switches.hpp"

#include <algorithm>

#include "diag/trace.hpp"
#include "platform/user_interface.hpp"

namespace torvik::diag {

Diagnostics& DefaultDiagnostics() {
  static Diagnostics diagnostics;
  return diagnostics;
}

// The list's observer, user_interface and notices stay as they were set.
void Diagnostics::Reset() {
  switches = Switches{};
  trace.Unload();
}

platform::UserInterface& Diagnostics::Boxes() const {
  return user_interface != nullptr ? *user_interface : platform::CurrentUserInterface();
}

Switches& ProcessSwitches() {
  return DefaultDiagnostics().switches;
}

void ResetProcessState() {
  DefaultDiagnostics().Reset();
}

bool IsValidScramblerKey(std::string_view key) {
  return key.size() == 8 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace torvik::diag
