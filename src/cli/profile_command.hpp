// `torvik profile show|get|set|unset|path`: the driver's settings in the
// profile file, checked on `set` by the rules the driver loads them with.
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

void AddProfileCommand(CLI::App& app);

}  // namespace torvik::cli
