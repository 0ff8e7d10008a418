// The torvik program: one subcommand per file, each adding itself here.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/discover_command.hpp"
#include "cli/exit_status.hpp"
#include "cli/log_command.hpp"
#include "cli/mount_commands.hpp"
#include "cli/profile_command.hpp"
#include "cli/serve_command.hpp"
#include "cli/sim_command.hpp"
#include "cli/values.hpp"
#include "platform/profile_store.hpp"

namespace {

// A word that names no subcommand reads to the parser as a missing one;
// the user hears which word it did not understand, and what is near it.
std::optional<std::string> UnknownSubcommand(const CLI::App& app) {
  const CLI::App* level = &app;
  std::string path = "torvik";
  while (!level->get_subcommands().empty()) {
    level = level->get_subcommands().front();
    path += " " + level->get_name();
  }
  std::vector<std::string> names;
  for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  if (names.empty()) return std::nullopt;
  // A word a subcommand lets fall through is left over at the top.
  for (const std::string& word : app.remaining(true)) {
    if (word.empty() || word.front() == '-') continue;
    return "\"" + word + "\" is not a command of " + path + "." +
           torvik::cli::DidYouMean(word, names) + " (" + path + " --help lists them)";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = torvik::cli;
  CLI::App app{"Torvik: driver for the network-controlled telescope mount"};
  app.require_subcommand(1);
  // Before any subcommand runs, so that all of them read the same file.
  app.add_option_function<std::string>(
         "--profile",
         [](const std::string& file) { torvik::platform::ProfileStore::SetActivePath(file); },
         "Profile file (default: $TORVIK_PROFILE, else the user's config folder)")
      ->type_name("FILE");
  cli::AddMemberCommands(app);
  cli::AddStatusCommand(app);
  cli::AddMotionCommands(app);
  cli::AddProfileCommand(app);
  cli::AddDiscoverCommand(app);
  cli::AddSimCommand(app);
  cli::AddLogCommand(app);
  cli::AddServeCommand(app);
  // After the subcommands, which would otherwise inherit it.
  app.footer(
      "Commands on the mount reach it one of three ways. With --alpaca URL: that Alpaca "
      "server's telescope (--mount N its telescope N). Else, while a torvik serve of this "
      "profile runs (it leaves PROFILE.server beside the profile): through that server, "
      "which stderr says in one line, so that its clients' work goes on undisturbed. Else "
      "in this process, with the profile's settings, connecting when a member needs it and "
      "disconnecting after; that connect leaves the mount as it is (no stop, no guide "
      "speed) unless --reset. A program elsewhere (an INDI driver, a server on another "
      "machine, or one run with another profile) is not seen: a motion command still moves "
      "the mount under it.\n\n"
      "Examples:\n  torvik status --watch\n  torvik get RightAscension\n"
      "  torvik slew 05:34:30 +22:00:48\n  torvik profile set ip-address 192.168.1.30\n"
      "  torvik serve --bind 0.0.0.0\n  torvik discover\n\n" +
      std::string(cli::kExitStatusHelp));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A command's own failure has said why and carries its status; any
    // other parse error is a wrong command line.
    if (error.get_name() == "RequiredError") {
      if (const auto unknown = UnknownSubcommand(app)) {
        return cli::ReportFailure(*unknown, cli::kExitUsage);
      }
    }
    const int status = app.exit(error);
    if (error.get_name() == "RuntimeError" || status == cli::kExitOk) return status;
    return cli::kExitUsage;
  }
  return cli::kExitOk;
}
