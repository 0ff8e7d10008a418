// `torvik log decode [FILE]`: the trace log file in plain text.
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

void AddLogCommand(CLI::App& app);

}  // namespace torvik::cli
