// The subcommands that work on the telescope: any member by name (get, put,
// call, members), the position at a glance (status) and the motions people
// ask for most (slew, sync, home, guide, abort).
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

void AddMemberCommands(CLI::App& app);
void AddStatusCommand(CLI::App& app);
void AddMotionCommands(CLI::App& app);

}  // namespace torvik::cli
