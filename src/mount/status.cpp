// The status poll.
#include "driver/telescope.hpp"
#include "link/reply.hpp"

namespace torvik::driver {

// An empty reply keeps the previous m_Goto and m_MountState, and clears m_Connected only if
// m_StatusValid is not already set.
void Telescope::PollMount() {
  m_PollBusy = true;
  const std::string body = SendCommand("getstatus", "");
  if (!body.empty()) {
    m_Goto = link::GetFlag(body, "GOTO");
    m_MountState = link::GetField(body, "STATE");
    m_StatusValid = true;
  } else if (!m_StatusValid) {
    m_Connected = false;
  }
  m_PollBusy = false;
}

}  // namespace torvik::driver
