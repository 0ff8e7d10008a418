// The subcommands that work on the telescope: any member by name (get, put,
// call, members), the position at a glance (status) and the motions people
// ask for most (slew, sync, home, guide, abort).
#pragma once

#include <CLI/CLI.hpp>

namespace torvik::cli {

class MountSession;

void AddMemberCommands(CLI::App& app);
void AddStatusCommand(CLI::App& app);
void AddMotionCommands(CLI::App& app);

// Throws an invalid-value error when the position (hours, degrees) is
// below the horizon at the mount's site now, unless `force`.
void RefuseBelowHorizon(MountSession& session, double ra, double dec, bool force);

}  // namespace torvik::cli
