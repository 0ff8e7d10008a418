#include "cli/serve_command.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alpaca/device.hpp"
#include "alpaca/discovery.hpp"
#include "alpaca/form_host.hpp"
#include "alpaca/server.hpp"
#include "alpaca/unique_id.hpp"
#include "automation/com_error.hpp"
#include "diag/error_constants.hpp"
#include "diag/switches.hpp"
#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "driver/setup/setup_session.hpp"
#include "driver/telescope.hpp"
#include "link/request.hpp"
#include "platform/apartment.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"
#include "platform/user_interface.hpp"
#include "sim/simulator.hpp"
#include "torvik/version.hpp"

namespace torvik::cli {
namespace {

// The stops sent at shutdown must not wait for a hung controller longer
// than the exit may take.
constexpr std::chrono::milliseconds kStopRequestTimeout{500};

struct ServeArguments {
  std::string controller;
  std::string bind = "127.0.0.1";
  int port = alpaca::kDefaultPort;
  int discovery_port = alpaca::kDiscoveryPort;
  std::string profile;
  bool simulator = false;
  bool disconnect_others = false;
  std::vector<std::string> allow_hosts;
  int verbosity = 0;
  int threads = 2;
};

// Output comes from the main thread, the apartment and the HTTP threads;
// the lock keeps lines whole.
std::mutex g_output;

void Say(std::ostream& out, std::string_view line) {
  std::lock_guard lock(g_output);
  out << line << '\n' << std::flush;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// A folder of its own for the simulator's profile, gone when the run ends.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvik-serve-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder for the simulator's profile");
    }
    path_ = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where the driver will look for the controller: the address given for the
// run or the stored one, and the stored port, as the driver reads them.
std::string ControllerUrl(const std::string& controller) {
  std::string address = controller;
  std::string port;
  try {
    platform::Profile profile;
    if (address.empty()) {
      address = profile.GetValue(driver::kProgId, driver::settings::kIPAddress,
                                 driver::settings::kSubKey);
    }
    port = profile.GetValue(driver::kProgId, driver::settings::kPort, driver::settings::kSubKey);
  } catch (const automation::ComError&) {
    // An unreadable profile gives the driver its defaults too.
  }
  if (address.empty()) address = std::string(driver::kDefaultIPAddress);
  if (port.empty()) port = std::to_string(driver::kDefaultPort);
  return "http://" + address + ":" + port + "/";
}

bool StoredDisconnectOthers() {
  try {
    const std::string text = platform::Profile().GetValue(
        driver::kProgId, driver::settings::kDisconnectOthers, driver::settings::kServerSubKey);
    return !text.empty() && text != "0";
  } catch (const automation::ComError&) {
    return false;
  }
}

// Names the server may be reached under besides its own, stored under the
// server's sub-key beside "Disconnect Others": separated by blanks or commas.
constexpr std::string_view kAllowedHosts = "Allowed Hosts";

std::vector<std::string> StoredAllowedHosts() {
  std::string text;
  try {
    text = platform::Profile().GetValue(driver::kProgId, kAllowedHosts,
                                        driver::settings::kServerSubKey);
  } catch (const automation::ComError&) {
    return {};
  }
  std::vector<std::string> names;
  std::string name;
  for (const char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!name.empty()) names.push_back(std::exchange(name, {}));
    } else {
      name += c;
    }
  }
  return names;
}

// Answers every box with its default, as a server with no screen must, and
// keeps it for the log page.
class RecordingUserInterface final : public platform::UserInterface {
 public:
  explicit RecordingUserInterface(alpaca::LogFeed& feed) : feed_(feed) {}
  platform::MsgBoxResult MessageBox(const platform::MessageBoxRequest& request) override {
    feed_.AppendBox(request.title + ": " + request.text);
    return headless_.MessageBox(request);
  }
  void ShellOpen(const std::string& target) override { headless_.ShellOpen(target); }

 private:
  alpaca::LogFeed& feed_;
  platform::HeadlessUserInterface headless_;
};

int RunServe(const ServeArguments& arguments) {
  // Signals are caught before anything starts, so that an early SIGTERM
  // still ends in an orderly stop.
  boost::asio::io_context signals_context;
  boost::asio::signal_set signals(signals_context, SIGINT, SIGTERM);

  std::unique_ptr<TemporaryFolder> folder;
  std::unique_ptr<sim::Simulator> simulator;
  if (arguments.simulator) {
    // The simulated mount gets a profile of its own: nothing the user has
    // stored is read or changed.
    folder = std::make_unique<TemporaryFolder>();
    platform::ProfileStore::SetActivePath(folder->path() / "profile.toml");
    sim::SimulatorOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    simulator = std::make_unique<sim::Simulator>(options);
    simulator->Start();
    platform::Profile profile;
    profile.WriteValue(driver::kProgId, driver::settings::kIPAddress, "127.0.0.1",
                       driver::settings::kSubKey);
    profile.WriteValue(driver::kProgId, driver::settings::kPort, std::to_string(simulator->port()),
                       driver::settings::kSubKey);
  } else if (!arguments.profile.empty()) {
    platform::ProfileStore::SetActivePath(arguments.profile);
  }

  alpaca::ServerOptions options;
  options.address = arguments.bind;
  options.port = static_cast<std::uint16_t>(arguments.port);
  if (arguments.discovery_port == 0) {
    options.discovery.reset();
  } else {
    options.discovery->port = static_cast<std::uint16_t>(arguments.discovery_port);
  }
  options.threads = static_cast<std::size_t>(arguments.threads);
  options.allowed_hosts = arguments.allow_hosts;
  for (std::string& name : StoredAllowedHosts()) options.allowed_hosts.push_back(std::move(name));
  options.web_root = alpaca::InstalledWebRoot();
  options.identity.version = std::string(kVersionText);
  options.identity.location = HostName();
  try {
    platform::Profile profile;
    options.identity.unique_id = alpaca::EnsureUniqueId(profile, driver::kProgId);
  } catch (const automation::ComError& error) {
    // Clients then see a new device each run, which is better than none.
    options.identity.unique_id = alpaca::NewUniqueId();
    Say(std::cerr, "torvik serve: the UniqueID cannot be stored (" + error.description() +
                       "); using " + options.identity.unique_id + " for this run");
  }
  // A connect that fails is said at any verbosity: it is the first thing a
  // new user meets when the controller is not where the profile says.
  options.on_call = [verbose = arguments.verbosity >= 1](const alpaca::CallRecord& record) {
    if (verbose) {
      Say(std::cout, alpaca::FormatCallRecord(record));
    } else if (record.error_number != 0 && record.path == "connected" &&
               record.verb == alpaca::Verb::Put) {
      Say(std::cerr, "torvik serve: connect failed: " + record.error_message);
    }
  };
  if (arguments.verbosity >= 2) {
    options.log = [](std::string_view line) { Say(std::cout, line); };
  }

  platform::Apartment& apartment = platform::Apartment::Current();
  driver::RegisterTelescopeClass();
  alpaca::TelescopeDevice::Options device_options;
  device_options.prog_id = std::string(driver::kProgId);
  if (!arguments.controller.empty()) device_options.controller_address = arguments.controller;
  device_options.disconnect_others = arguments.disconnect_others || StoredDisconnectOthers();
  if (arguments.verbosity >= 1) {
    device_options.log_sharing = [](std::string_view line) { Say(std::cout, line); };
  }
  alpaca::TelescopeDevice device(device_options);

  // The setup page reaches the dialog's logic through a form session made
  // here, where both the server and the driver are known; the log page
  // reads the trace list's lines as they come.
  alpaca::LogFeed log_feed;
  diag::TraceList::Instance().SetObserver(
      [&log_feed](const std::string& line) { log_feed.AppendLine(line); });
  alpaca::SetupPageOptions page_options;
  page_options.make_session = [&device]() -> std::unique_ptr<platform::FormSession> {
    auto telescope = std::dynamic_pointer_cast<driver::Telescope>(device.DriverObject());
    if (telescope == nullptr) throw std::runtime_error("the driver object cannot be made");
    return std::make_unique<driver::setup::SetupSession>(std::move(telescope));
  };
  page_options.connection_holders = [&device] { return device.ConnectionHolders(); };
  page_options.log = &log_feed;
  page_options.trace_on = [] { return diag::ProcessSwitches().g_DebugOn; };
  page_options.set_trace = [](bool on) { diag::ProcessSwitches().g_DebugOn = on; };
  alpaca::SetupDialogPages setup_pages(std::move(page_options));
  options.setup_pages = &setup_pages;
  // Boxes the driver shows with no one at a screen are kept for the pages.
  RecordingUserInterface boxes(log_feed);
  platform::ScopedUserInterface scoped_boxes(boxes);

  alpaca::Server server(options, apartment, device);
  try {
    server.Start();
  } catch (const boost::system::system_error& error) {
    Say(std::cerr, "torvik serve: cannot listen on " + arguments.bind + ":" +
                       std::to_string(arguments.port) + ": " + error.code().message());
    return 1;
  }

  // The driver object is made before any client's call, and a table that
  // does not fit it is said at once rather than at the first call.
  apartment.PostCall([&device] {
    for (const std::string& problem : device.Prepare()) {
      Say(std::cerr, "torvik serve: warning: " + problem);
    }
  });

  if (simulator) {
    Say(std::cout, "Simulator: http://127.0.0.1:" + std::to_string(simulator->port()) +
                       " (profile " + folder->path().string() + "/profile.toml)");
  }
  Say(std::cout, "Controller: " + ControllerUrl(arguments.controller));
  Say(std::cout, "Alpaca API: " + server.base_url() + "/api/v1/telescope/0/");
  Say(std::cout, "Setup page: " + server.base_url() + "/setup/v1/telescope/0/setup");
  if (const auto port = server.discovery_port()) {
    Say(std::cout, "Discovery: UDP port " + std::to_string(*port));
  }

  // Shutdown, within about 2 s, in this order: the device stops taking
  // calls (later ones are answered "stopping"), the requests waiting for
  // the controller are called off (their calls answer "stopping"), and the
  // driver sends the stops for the motion it started, ahead of anything
  // else, each with a short time-out of its own so that a hung controller
  // cannot hold the exit; a pulse ends and a synchronous slew or homing run
  // stops waiting. Meanwhile the HTTP side stops accepting, lets the calls
  // under way be answered and closes. Only then is the driver let go, and
  // the apartment stops, which ends Run on this thread. Each of these runs
  // in a call of its own, so none runs inside another's wait. SIGKILL
  // cannot be caught: a pulse running then is never stopped, which is why
  // pulses are bounded to ten minutes.
  struct StopsSent {
    bool done = false;
    platform::Waitlist waiters;
  } stops_sent;
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    Say(std::cout, "torvik serve: stopping");
    apartment.PostCall([&] {
      device.BeginStopping();
      const auto telescope =
          std::dynamic_pointer_cast<driver::Telescope>(device.ExistingDriverObject());
      if (telescope != nullptr) {
        link::Link& link = telescope->Context().link();
        link.SetRequestTimeout(kStopRequestTimeout);
        link.CancelWaitingRequests(diag::ErrShuttingDown, "the server is stopping");
        try {
          for (const std::string& command : telescope->Shutdown()) {
            Say(std::cout, "torvik serve: stopping: sent \"" + command + "\"");
          }
        } catch (const automation::ComError& failure) {
          Say(std::cerr, "torvik serve: stopping: a stop command failed: " + failure.description());
        }
      }
      stops_sent.done = true;
      apartment.Wake(stops_sent.waiters);
    });
    // A log page waiting for lines answers now rather than at its limit.
    log_feed.AppendLine("torvik serve: stopping");
    server.Stop();
    apartment.PostCall([&] {
      while (!stops_sent.done) apartment.WaitOn(stops_sent.waiters);
      setup_pages.CloseSession();
      device.Release();
      apartment.Stop();
    });
  });
  std::thread signal_thread([&signals_context] { signals_context.run(); });
  apartment.Run();
  signal_thread.join();
  diag::TraceList::Instance().SetObserver({});
  if (simulator) simulator->Stop();
  return 0;
}

}  // namespace

void AddServeCommand(CLI::App& app) {
  auto arguments = std::make_shared<ServeArguments>();
  CLI::App* command =
      app.add_subcommand("serve", "Serve the telescope to astronomy programs over ASCOM Alpaca");
  auto* controller =
      command
          ->add_option("--controller", arguments->controller,
                       "The hand controller's IP address, for this run (default: the stored one)")
          ->check([](const std::string& text) -> std::string {
            boost::system::error_code error;
            boost::asio::ip::make_address_v4(text, error);
            return error ? "not an IPv4 address: " + text : std::string();
          });
  command
      ->add_option("--bind", arguments->bind,
                   "Address to serve on; a LAN address serves other machines")
      ->check([](const std::string& text) -> std::string {
        boost::system::error_code error;
        boost::asio::ip::make_address(text, error);
        return error ? "not an IP address: " + text : std::string();
      })
      ->capture_default_str();
  command->add_option("--port", arguments->port, "HTTP port of the Alpaca API; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  command
      ->add_option("--discovery-port", arguments->discovery_port,
                   "UDP port to answer Alpaca discovery on; 0 turns discovery off")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  auto* profile =
      command->add_option("--profile", arguments->profile, "Profile file with the settings");
  command
      ->add_flag("--simulator", arguments->simulator,
                 "Serve a simulated mount, with a profile of its own")
      ->excludes(controller)
      ->excludes(profile);
  command->add_flag("--disconnect-others", arguments->disconnect_others,
                    "Let one client's Connected=false disconnect the mount for every client "
                    "(default: the stored \"Disconnect Others\", else off)");
  command
      ->add_option("--allow-host", arguments->allow_hosts,
                   "Also answer requests that name this server NAME in Host (repeatable; "
                   "also the stored \"Allowed Hosts\"); IP addresses, localhost and this "
                   "machine's names always pass")
      ->type_name("NAME")
      ->allow_extra_args(false);
  command->add_flag("-v,--verbose", arguments->verbosity,
                    "A line per call; twice, refused requests too");
  command->add_option("--threads", arguments->threads, "HTTP threads")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  command->callback([arguments] {
    const int status = RunServe(*arguments);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace torvik::cli
