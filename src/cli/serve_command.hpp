// `torvik serve`: the driver on the network as an ASCOM Alpaca device, on
// the mount the profile names, one given by --controller, or the embedded
// simulator (--simulator).
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

void AddServeCommand(CLI::App& app);

}  // namespace torvik::cli
