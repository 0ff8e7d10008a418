// The torvik program: one subcommand per file, each adding itself here.
#include <CLI/CLI.hpp>

#include "cli/sim_command.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Torvik: driver for the network-controlled telescope mount"};
  app.require_subcommand(1);
  torvik::cli::AddSimCommand(app);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
