/*
 * Keeps one state object, built on first use; a reset assigns over it, so references to it stay
 * valid.
 */
#include "driver/process_state.hpp"

#include "diag/switches.hpp"
#include "link/request.hpp"

namespace torvik::driver {

ProcessState& Process() {
  static ProcessState state;
  return state;
}

void ResetProcessState() {
  Process() = ProcessState{};
  diag::ResetProcessState();
  link::ResetProcessState();
}

}  // namespace torvik::driver
