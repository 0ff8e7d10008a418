/*
 * Builds the `sim` subcommand and runs the simulator until a signal arrives. The options write
 * into one shared SimArguments, which the callback hands to RunSim once parsing is done. RunSim
 * copies them into the simulator's options, starts it, and then blocks on a signal wait while
 * requests are served and journalled on another thread. Both threads print under one mutex.
 */
#include "cli/sim_command.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/simulator.hpp"

namespace torvik::cli {
namespace {

struct SimArguments {
  std::string address = "127.0.0.1";
  int port = 8080;
  sim::MountSettings mount;
  std::vector<std::string> faults;
};

int RunSim(const SimArguments& arguments) {
  // Journal lines come from the server thread; the lock keeps them behind
  // the "listening on" line and whole.
  std::mutex output;
  sim::SimulatorOptions options;
  options.address = arguments.address;
  options.port = static_cast<std::uint16_t>(arguments.port);
  options.mount = arguments.mount;
  // ParseFault throws on bad text and this call is outside the try below; the check on --fault has
  // already parsed every entry once.
  for (const std::string& text : arguments.faults) options.faults.push_back(sim::ParseFault(text));
  // The callback holds a reference to `output`, so the mutex is declared before the simulator and
  // outlives it.
  options.on_request = [&output](const sim::JournalEntry& entry) {
    std::lock_guard lock(output);
    std::cout << sim::FormatJournalLine(entry) << '\n' << std::flush;
  };

  // The signals are caught before serving starts, so that an early Ctrl-C
  // still ends in a clean stop.
  boost::asio::io_context signals_context;
  boost::asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  // The handler does nothing because the pending wait itself is what matters: run() below returns
  // once its only work completes, which is the first SIGINT or SIGTERM.
  signals.async_wait([](const boost::system::error_code&, int) {});

  std::unique_ptr<sim::Simulator> simulator;
  try {
    simulator = std::make_unique<sim::Simulator>(options);
    // Locked before Start, as a request may arrive the moment the port is open; its journal line
    // then waits for this block to end.
    std::lock_guard lock(output);
    simulator->Start();
    std::cout << "listening on " << simulator->address() << ":" << simulator->port() << '\n'
              << std::flush;
  } catch (const std::invalid_argument& error) {
    // Settings the simulator refuses exit with 2, a failure to listen with 1.
    std::cerr << "torvik sim: " << error.what() << '\n';
    return 2;
  } catch (const boost::system::system_error& error) {
    std::cerr << "torvik sim: cannot listen on " << options.address << ":" << options.port << ": "
              << error.code().message() << '\n';
    return 1;
  }

  // Shutdown: a signal ends the wait, then the simulator stops and joins.
  signals_context.run();
  simulator->Stop();
  return 0;
}

}  // namespace

void AddSimCommand(CLI::App& app) {
  // The options keep references to these fields and parsing happens after this function returns;
  // the callback's copy of the pointer keeps them alive.
  auto arguments = std::make_shared<SimArguments>();
  CLI::App* command =
      app.add_subcommand("sim", "Run a simulated hand controller that speaks the mount's HTTP");
  // --bind as `torvik serve` spells it; --address is the older name.
  command->add_option("--bind,--address", arguments->address, "Address to listen on")
      ->capture_default_str();
  // The range makes the later cast to 16 bits lossless.
  command->add_option("--port", arguments->port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command->add_option("--firmware", arguments->mount.firmware_version, "Firmware version reported")
      ->capture_default_str();
  command
      ->add_option("--slew-rate", arguments->mount.slew_rate_deg_per_s,
                   "Goto slew rate in degrees per second")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--longitude", arguments->mount.longitude, "Site longitude, like E135+30")
      ->capture_default_str();
  command->add_option("--latitude", arguments->mount.latitude, "Site latitude, like N35+40")
      ->capture_default_str();
  command->add_option("--timezone", arguments->mount.timezone, "Hours east of UTC, like 9")
      ->capture_default_str();
  command
      ->add_option("--fault", arguments->faults,
                   "Fault to inject, KIND[:VALUE][@COMMAND]; repeat for more. Kinds: delay:MS, "
                   "hang, close, drop:N, status:CODE, no-comment, garbage, large:BYTES, "
                   "malformed:FIELD (RA, DEC, longitude, latitude, time)")
      ->check([](const std::string& text) -> std::string {
        try {
          // Parsed only for its exception; the result is dropped. An empty string tells CLI11 that
          // the value is valid, other text becomes the error message.
          sim::ParseFault(text);
          return {};
        } catch (const std::invalid_argument& error) {
          return error.what();
        }
      });
  command->callback([arguments] {
    const int status = RunSim(*arguments);
    // The exception carries the status out through the parser; a clean stop just returns.
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace torvik::cli
