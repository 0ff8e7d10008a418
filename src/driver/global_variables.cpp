/*
 * Resets shared variables one by one to their header initializers, then unloads the request form
 * and the trace list.
 */
#include "driver/global_variables.hpp"

#include "diag/trace.hpp"
#include "link/inet_form.hpp"

namespace torvik::driver {

void ResetProcessState() {
  // Drops only this share; an object lives on while another holder keeps it.
  g_Util.reset();
  g_Util2.reset();
  g_Profile.reset();
  g_InetData.clear();
  g_InetState = 0;
  g_InetWait = false;
  g_DebugOn = false;
  g_ResetMount = 1;
  g_SoftErrors = 0;
  g_LogFile = 0;
  g_LogFilePath.clear();
  g_ScramblerKey.clear();
  // Repeats the header's initializer, so change both together.
  g_RequestTimeoutMs = 10'000;
  g_SetupDriver = nullptr;
  link::InetForm::Unload();
  diag::TraceList::Instance().Unload();
}

}  // namespace torvik::driver
