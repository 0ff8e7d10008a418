// `torvik discover`: the Alpaca servers that answer discovery, with the
// devices their management API lists.
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

void AddDiscoverCommand(CLI::App& app);

}  // namespace torvik::cli
