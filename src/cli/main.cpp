// The torvik program: one subcommand per file, each adding itself here.
#include <CLI/CLI.hpp>

#include "cli/log_command.hpp"
#include "cli/serve_command.hpp"
#include "cli/sim_command.hpp"
#include "platform/profile_store.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Torvik: driver for the network-controlled telescope mount"};
  app.require_subcommand(1);
  // Before any subcommand runs, so that all of them read the same file.
  app.add_option_function<std::string>(
         "--profile",
         [](const std::string& file) { torvik::platform::ProfileStore::SetActivePath(file); },
         "Profile file (default: $TORVIK_PROFILE, else the user's config folder)")
      ->type_name("FILE");
  torvik::cli::AddSimCommand(app);
  torvik::cli::AddLogCommand(app);
  torvik::cli::AddServeCommand(app);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
