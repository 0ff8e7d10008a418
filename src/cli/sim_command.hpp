// `torvik sim`: the simulated hand controller as a program of its own.
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

void AddSimCommand(CLI::App& app);

}  // namespace torvik::cli
