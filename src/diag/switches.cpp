#include "diag/switches.hpp"

#include <algorithm>

#include "diag/trace.hpp"

namespace torvik::diag {

Switches& ProcessSwitches() {
  static Switches switches;
  return switches;
}

void ResetProcessState() {
  ProcessSwitches() = Switches{};
  TraceList::Instance().Unload();
}

bool IsValidScramblerKey(std::string_view key) {
  return key.size() == 8 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace torvik::diag
