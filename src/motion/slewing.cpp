// Slewing, syncing and homing.
#include "driver/telescope.hpp"

namespace torvik::driver {

// The reply is not examined: the status poll reports what the mount did.
void Telescope::AbortSlew() {
  SendCommand("stop", "");
}

}  // namespace torvik::driver
