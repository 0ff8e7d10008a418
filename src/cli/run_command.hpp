// The one place a mount command's failures become a message and an exit
// status, so that every command ends the same way.
#pragma once

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "automation/com_error.hpp"
#include "cli/exit_status.hpp"
#include "cli/http_client.hpp"

namespace torvik::cli {

template <class Work>
void RunCommand(Work work) {
  int status = kExitOk;
  try {
    status = work();
  } catch (const automation::ComError& error) {
    status = ReportError(error);
  } catch (const HttpFailure& failure) {
    status = ReportFailure(failure.what(), kExitFailure);
  } catch (const CommandExit& exit) {
    status = exit.status;
  } catch (const std::invalid_argument& error) {
    status = ReportFailure(error.what(), kExitUsage);
  }
  if (status != kExitOk) throw CLI::RuntimeError(status);
}

}  // namespace torvik::cli
