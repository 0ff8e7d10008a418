// SetupDialog: the dialog runs as a form session on the process's form
// host, which draws it (alpaca::LoopbackFormHost opens it in a browser). A
// process with no way to draw it says so at once instead of waiting for a
// dialog that nobody can see, and a host that could not show it, or whose
// page nobody answered, says so with the same error.
#include "automation/com_error.hpp"
#include "diag/error_constants.hpp"
#include "driver/mount_context.hpp"
#include "driver/setup/setup_session.hpp"
#include "driver/telescope.hpp"
#include "platform/form.hpp"

namespace torvik::driver {

void Telescope::SetupDialog() {
  platform::FormHost* host = platform::CurrentFormHost();
  if (host == nullptr) {
    // The server numbers its mounts in the order it serves them, which is
    // not always the section's number; the section's is the likelier one.
    throw automation::ComError(diag::ErrNotImplemented, std::string(diag::ErrorSource),
                               "Method SetupDialog cannot show the setup page: this process has "
                               "no browser to show it in. Use the page of 'torvik serve' at "
                               "/setup/v1/telescope/" +
                                   std::to_string(m_Context->mount()) + "/setup.");
  }
  setup::SetupSession session(*this);
  try {
    host->RunModal(session);
  } catch (const platform::FormHostError& error) {
    throw automation::ComError(diag::ErrNotImplemented, std::string(diag::ErrorSource),
                               std::string("Method SetupDialog: ") + error.what());
  }
}

}  // namespace torvik::driver
