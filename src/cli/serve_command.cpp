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
#include "alpaca/errors.hpp"
#include "alpaca/form_host.hpp"
#include "alpaca/server.hpp"
#include "alpaca/unique_id.hpp"
#include "automation/com_error.hpp"
#include "cli/server_run_file.hpp"
#include "diag/error_constants.hpp"
#include "diag/switches.hpp"
#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "driver/mounts.hpp"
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
  std::vector<std::string> controllers;
  int mounts = 1;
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

// Where a mount's driver will look for its controller: the address given
// for the run or the stored one, and the stored port, as the driver reads
// them.
std::string ControllerUrl(const driver::MountEntry& entry,
                          const std::optional<std::string>& address_for_run) {
  std::string address = address_for_run.value_or(entry.address);
  if (address.empty()) address = std::string(driver::kDefaultIPAddress);
  return "http://" + address + ":" + std::to_string(entry.port.value_or(driver::kDefaultPort)) +
         "/";
}

std::string ServerSetting(std::string_view name) {
  try {
    return platform::Profile().GetValue(driver::kProgId, name, driver::settings::kServerSubKey);
  } catch (const automation::ComError&) {
    return {};
  }
}

bool StoredDisconnectOthers() {
  const std::string text = ServerSetting(driver::settings::kDisconnectOthers);
  return !text.empty() && text != "0";
}

// Names the server may be reached under besides its own: separated by
// blanks or commas.
std::vector<std::string> StoredAllowedHosts() {
  std::vector<std::string> names;
  std::string name;
  for (const char c : ServerSetting(driver::settings::kAllowedHosts) + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!name.empty()) names.push_back(std::exchange(name, {}));
    } else {
      name += c;
    }
  }
  return names;
}

// Answers every box with its default, as a server with no screen must, and
// keeps it for the mount's log page.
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

// The simulated mounts of --simulator: a simulator each, and a profile of
// their own, so that nothing the user has stored is read or changed.
struct Simulated {
  std::unique_ptr<TemporaryFolder> folder;
  std::vector<std::unique_ptr<sim::Simulator>> simulators;
};

Simulated StartSimulators(int mounts) {
  Simulated simulated;
  simulated.folder = std::make_unique<TemporaryFolder>();
  platform::ProfileStore::SetActivePath(simulated.folder->path() / "profile.toml");
  platform::Profile profile;
  for (int mount = 0; mount < mounts; ++mount) {
    sim::SimulatorOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    auto simulator = std::make_unique<sim::Simulator>(options);
    simulator->Start();
    const std::string sub_key = driver::settings::SettingsSubKey(mount);
    profile.WriteValue(driver::kProgId, driver::settings::kIPAddress, "127.0.0.1", sub_key);
    profile.WriteValue(driver::kProgId, driver::settings::kPort, std::to_string(simulator->port()),
                       sub_key);
    simulated.simulators.push_back(std::move(simulator));
  }
  return simulated;
}

// A mount to serve: its section, and the address it takes for this run
// only, when the one controller given is in no section.
struct MountPlan {
  driver::MountEntry entry;
  std::optional<std::string> address_for_run;
};

// Which mounts the server hosts, in their telescope numbers' order. Each
// controller named is matched to the section that holds it, so that the
// order of the options never swaps two mounts' settings or UniqueIDs. One
// controller that no section holds keeps the meaning --controller has
// always had: mount 0's settings with that address, for this run only.
// Without controllers: mount 0 and every mount whose section holds one.
// Throws std::invalid_argument for controllers that cannot be served.
std::vector<MountPlan> ChooseMounts(const ServeArguments& arguments) {
  platform::Profile profile;
  const auto entry_of = [&](int mount) {
    for (driver::MountEntry& entry : driver::ListMounts(profile)) {
      if (entry.mount == mount) return entry;
    }
    return driver::MountEntry{.mount = mount};
  };
  std::vector<MountPlan> plans;
  if (arguments.controllers.empty()) {
    for (driver::MountEntry& entry : driver::ListMounts(profile)) {
      if (entry.mount == 0 || !entry.address.empty()) plans.push_back({std::move(entry), {}});
    }
    return plans;
  }
  std::vector<driver::ControllerAddress> controllers;
  for (const std::string& text : arguments.controllers) {
    controllers.push_back(driver::ParseControllerAddress(text));
  }
  if (controllers.size() == 1 && !controllers.front().port) {
    for (driver::MountEntry& entry : driver::ListMounts(profile)) {
      if (entry.address == controllers.front().address) return {{std::move(entry), {}}};
    }
    return {{entry_of(0), controllers.front().address}};
  }
  for (const int mount : driver::MountsOfControllers(profile, controllers)) {
    plans.push_back({entry_of(mount), {}});
  }
  return plans;
}

alpaca::ServerOptions MakeServerOptions(const ServeArguments& arguments) {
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
  return options;
}

// The panel's hand pad, on the driver's own members: the automation
// interface does not carry them.
alpaca::DeviceAnswer DriveHandPad(automation::Object& object, const alpaca::HandPadAction& pad) {
  alpaca::DeviceAnswer answer;
  auto* telescope = dynamic_cast<driver::Telescope*>(&object);
  if (telescope == nullptr) {
    answer.error_number = alpaca::kNotImplemented;
    answer.error_message = "This driver has no hand pad.";
    return answer;
  }
  const auto direction = static_cast<driver::GuideDirections>(pad.direction);
  try {
    switch (pad.kind) {
      case alpaca::HandPadAction::Kind::Press:
        telescope->HandPadPress(direction, static_cast<std::int16_t>(pad.speed), pad.owner,
                                pad.deadman_ms);
        break;
      case alpaca::HandPadAction::Kind::KeepAlive:
        telescope->HandPadKeepAlive(pad.owner);
        break;
      case alpaca::HandPadAction::Kind::Release:
        telescope->HandPadRelease(direction, pad.owner);
        break;
    }
  } catch (const automation::ComError& error) {
    answer.hresult = error.hresult();
    answer.error_number = alpaca::AlpacaErrorNumber(error.hresult());
    answer.error_message = error.description();
  }
  return answer;
}

// Everything the server keeps for one mount: its context (switches, trace,
// link, section), its Alpaca device, its setup and log pages, and the
// boxes its driver shows with no one at a screen.
struct ServedMount {
  int number = 0;  // its telescope number on this server
  MountPlan plan;
  std::string name;
  std::shared_ptr<driver::MountContext> context;
  alpaca::LogFeed log_feed;
  RecordingUserInterface boxes{log_feed};
  std::unique_ptr<alpaca::TelescopeDevice> device;
  std::unique_ptr<alpaca::SetupDialogPages> setup_pages;

  ServedMount() = default;
  ServedMount(const ServedMount&) = delete;
  ServedMount& operator=(const ServedMount&) = delete;
  ~ServedMount() {
    context->diag().trace.SetObserver({});
    context->diag().notices = {};
  }
};

std::unique_ptr<ServedMount> MakeMount(int number, MountPlan plan, const ServeArguments& arguments,
                                       bool several) {
  auto mount = std::make_unique<ServedMount>();
  ServedMount& m = *mount;
  m.number = number;
  m.plan = std::move(plan);
  m.name = driver::MountDisplayName(m.plan.entry);
  m.context = driver::MountContext::Make(m.plan.entry.mount);
  m.context->diag().user_interface = &m.boxes;
  m.context->diag().trace.SetObserver(
      [&feed = m.log_feed](const std::string& line) { feed.AppendLine(line); });
  // A controller lost and found again, a stop that never got through: the
  // log page and the output say so with the trace off too.
  m.context->diag().notices = [&feed = m.log_feed,
                               prefix = several ? "telescope " + std::to_string(number) + ": "
                                                : std::string()](const std::string& line) {
    feed.AppendLine(line);
    Say(std::cout, "torvik serve: " + prefix + line);
  };

  alpaca::TelescopeDevice::Options options;
  options.prog_id = std::string(driver::kProgId);
  options.create = [context = m.context]() -> automation::ObjectPtr {
    return std::make_shared<driver::Telescope>(context);
  };
  options.name = m.name;
  const std::string sub_key = m.context->settings_subkey();
  try {
    platform::Profile profile;
    options.unique_id = alpaca::EnsureUniqueId(profile, driver::kProgId, sub_key);
  } catch (const automation::ComError& error) {
    // Clients then see a new device each run, which is better than none.
    options.unique_id = alpaca::NewUniqueId();
    Say(std::cerr, "torvik serve: the UniqueID of " + m.name + " cannot be stored (" +
                       error.description() + "); using " + options.unique_id + " for this run");
  }
  options.controller_address = m.plan.address_for_run;
  options.disconnect_others = arguments.disconnect_others || StoredDisconnectOthers();
  options.hand_pad = DriveHandPad;
  if (arguments.verbosity >= 1) {
    const std::string prefix = several ? "telescope " + std::to_string(number) + ": " : "";
    options.log_sharing = [prefix](std::string_view line) {
      Say(std::cout, prefix + std::string(line));
    };
  }
  m.device = std::make_unique<alpaca::TelescopeDevice>(std::move(options));

  // The setup page reaches the dialog's logic through a form session made
  // here, where both the server and the driver are known; the log page
  // reads the mount's trace list as it grows.
  alpaca::SetupPageOptions page_options;
  page_options.make_session = [&device = *m.device]() -> std::unique_ptr<platform::FormSession> {
    auto telescope = std::dynamic_pointer_cast<driver::Telescope>(device.DriverObject());
    if (telescope == nullptr) throw std::runtime_error("the driver object cannot be made");
    return std::make_unique<driver::setup::SetupSession>(std::move(telescope));
  };
  page_options.connection_holders = [&device = *m.device] { return device.ConnectionHolders(); };
  page_options.log = &m.log_feed;
  page_options.trace_on = [context = m.context] { return context->diag().switches.g_DebugOn; };
  page_options.set_trace = [context = m.context](bool on) {
    context->diag().switches.g_DebugOn = on;
  };
  m.setup_pages = std::make_unique<alpaca::SetupDialogPages>(std::move(page_options));
  return mount;
}

void SayWhereMountsAre(const alpaca::Server& server,
                       const std::vector<std::unique_ptr<ServedMount>>& mounts,
                       const Simulated& simulated) {
  for (std::size_t i = 0; i < simulated.simulators.size(); ++i) {
    Say(std::cout,
        "Simulator: http://127.0.0.1:" + std::to_string(simulated.simulators[i]->port()) +
            (i == 0 ? " (profile " + simulated.folder->path().string() + "/profile.toml)"
                    : std::string()));
  }
  for (const auto& mount : mounts) {
    const std::string n = std::to_string(mount->number);
    const std::string controller = ControllerUrl(mount->plan.entry, mount->plan.address_for_run);
    const std::string api = server.base_url() + "/api/v1/telescope/" + n + "/";
    const std::string setup = server.base_url() + "/setup/v1/telescope/" + n + "/setup";
    if (mount->number == 0) {
      Say(std::cout, "Controller: " + controller);
      Say(std::cout, "Alpaca API: " + api);
      Say(std::cout, "Setup page: " + setup);
      Say(std::cout, "Control panel: " + server.base_url() + "/mount/0");
    } else {
      Say(std::cout, "Telescope " + n + " (" + mount->name + "): controller " + controller +
                         ", Alpaca API " + api + ", setup page " + setup + ", control panel " +
                         server.base_url() + "/mount/" + n);
    }
  }
  if (const auto port = server.discovery_port()) {
    Say(std::cout, "Discovery: UDP port " + std::to_string(*port));
  }
}

// Shutdown, within about 2 s, in this order: the devices stop taking calls
// (later ones are answered "stopping"), each mount's requests waiting for
// its controller are called off (their calls answer "stopping"), and each
// driver sends the stops for the motion it started, ahead of anything
// else, each with a short time-out of its own so that a hung controller
// cannot hold the exit; a pulse ends and a synchronous slew or homing run
// stops waiting. The mounts do this side by side, each in a call of its
// own, so that one hung controller never delays another's stops.
// Meanwhile the HTTP side stops accepting, lets the calls under way be
// answered and closes. Only then are the drivers let go, and the apartment
// stops, which ends Run on this thread. None of these runs inside
// another's wait. SIGKILL cannot be caught: a pulse running then is never
// stopped, which is why pulses are bounded to ten minutes.
class Shutdown {
 public:
  Shutdown(platform::Apartment& apartment, alpaca::Server& server,
           std::vector<std::unique_ptr<ServedMount>>& mounts)
      : apartment_(apartment), server_(server), mounts_(mounts) {}

  // From the signal thread.
  void Begin() {
    Say(std::cout, "torvik serve: stopping");
    apartment_.PostCall([this] {
      for (auto& mount : mounts_) mount->device->BeginStopping();
    });
    for (auto& mount : mounts_) {
      apartment_.PostCall([this, &mount = *mount] {
        SendStops(mount);
        ++stopped_;
        apartment_.Wake(stopped_waiters_);
      });
    }
    // A log page waiting for lines answers now rather than at its limit.
    for (auto& mount : mounts_) mount->log_feed.AppendLine("torvik serve: stopping");
    server_.Stop();
    apartment_.PostCall([this] {
      while (stopped_ < mounts_.size()) apartment_.WaitOn(stopped_waiters_);
      for (auto& mount : mounts_) {
        mount->setup_pages->CloseSession();
        mount->device->Release();
      }
      apartment_.Stop();
    });
  }

 private:
  void SendStops(ServedMount& mount) {
    const auto telescope =
        std::dynamic_pointer_cast<driver::Telescope>(mount.device->ExistingDriverObject());
    if (telescope == nullptr) return;
    const std::string who =
        mounts_.size() > 1 ? " telescope " + std::to_string(mount.number) + ":" : "";
    link::Link& link = telescope->Context().link();
    link.SetRequestTimeout(kStopRequestTimeout);
    link.CancelWaitingRequests(diag::ErrShuttingDown, "the server is stopping");
    try {
      for (const std::string& command : telescope->Shutdown()) {
        Say(std::cout, "torvik serve: stopping:" + who + " sent \"" + command + "\"");
      }
    } catch (const automation::ComError& failure) {
      Say(std::cerr,
          "torvik serve: stopping:" + who + " a stop command failed: " + failure.description());
    }
  }

  platform::Apartment& apartment_;
  alpaca::Server& server_;
  std::vector<std::unique_ptr<ServedMount>>& mounts_;
  std::size_t stopped_ = 0;
  platform::Waitlist stopped_waiters_;
};

int RunServe(const ServeArguments& arguments) {
  // Signals are caught before anything starts, so that an early SIGTERM
  // still ends in an orderly stop.
  boost::asio::io_context signals_context;
  boost::asio::signal_set signals(signals_context, SIGINT, SIGTERM);

  Simulated simulated;
  if (arguments.simulator) {
    simulated = StartSimulators(arguments.mounts);
  } else {
    if (!arguments.profile.empty()) platform::ProfileStore::SetActivePath(arguments.profile);
    // Served on a profile that does not read, every mount would take the
    // defaults and drive whatever controller answers at the default
    // address.
    if (const auto damage = platform::ProfileStore(platform::ProfileStore::ActivePath()).Damage()) {
      Say(std::cerr, "torvik serve: " + damage->Describe() + "; mend or remove it");
      return 1;
    }
  }
  std::vector<MountPlan> plans;
  try {
    plans = ChooseMounts(arguments);
  } catch (const std::invalid_argument& error) {
    Say(std::cerr, std::string("torvik serve: ") + error.what());
    return 2;
  } catch (const automation::ComError& error) {
    Say(std::cerr,
        "torvik serve: the profile's mounts cannot be read or stored: " + error.description());
    return 1;
  }

  platform::Apartment& apartment = platform::Apartment::Current();
  driver::RegisterTelescopeClass();
  std::vector<std::unique_ptr<ServedMount>> mounts;
  for (MountPlan& plan : plans) {
    mounts.push_back(
        MakeMount(static_cast<int>(mounts.size()), std::move(plan), arguments, plans.size() > 1));
  }
  // Boxes from outside any mount's driver go to the first mount's pages.
  RecordingUserInterface boxes(mounts.front()->log_feed);
  platform::ScopedUserInterface scoped_boxes(boxes);

  alpaca::ServerOptions options = MakeServerOptions(arguments);
  options.identity.unique_id = mounts.front()->device->unique_id();
  std::vector<alpaca::ServedDevice> devices;
  for (auto& mount : mounts) devices.push_back({mount->device.get(), mount->setup_pages.get()});
  alpaca::Server server(options, apartment, std::move(devices));
  try {
    server.Start();
  } catch (const boost::system::system_error& error) {
    Say(std::cerr, "torvik serve: cannot listen on " + arguments.bind + ":" +
                       std::to_string(arguments.port) + ": " + error.code().message());
    return 1;
  }

  // The driver objects are made before any client's call, and a table that
  // does not fit them is said at once rather than at the first call.
  apartment.PostCall([&mounts] {
    for (auto& mount : mounts) {
      for (const std::string& problem : mount->device->Prepare()) {
        Say(std::cerr, "torvik serve: warning: " + problem);
      }
    }
  });
  // Once it listens, so that a command finding the file finds the server,
  // and before it says where it is, so that whoever reads that finds the
  // file too.
  std::optional<ServerRunFile> run_file;
  try {
    run_file.emplace(platform::ProfileStore::ActivePath(), LocalUrl(arguments.bind, server.port()));
  } catch (const std::exception& error) {
    Say(std::cerr, std::string("torvik serve: warning: no run file, so torvik commands on this "
                               "profile will not go through this server: ") +
                       error.what());
  }
  SayWhereMountsAre(server, mounts, simulated);

  Shutdown shutdown(apartment, server, mounts);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) shutdown.Begin();
  });
  std::thread signal_thread([&signals_context] { signals_context.run(); });
  apartment.Run();
  signal_thread.join();
  for (auto& simulator : simulated.simulators) simulator->Stop();
  return 0;
}

}  // namespace

void AddServeCommand(CLI::App& app) {
  auto arguments = std::make_shared<ServeArguments>();
  CLI::App* command =
      app.add_subcommand("serve", "Serve the telescope to astronomy programs over ASCOM Alpaca");
  auto* controller =
      command
          ->add_option("--controller", arguments->controllers,
                       "A hand controller to serve, ADDRESS[:PORT]; repeatable, the Nth is "
                       "telescope N-1, each with the settings of the profile's mount that holds "
                       "it (default: the profile's mounts)")
          ->type_name("ADDRESS[:PORT]")
          ->allow_extra_args(false)
          ->check([](const std::string& text) -> std::string {
            try {
              driver::ParseControllerAddress(text);
              return {};
            } catch (const std::invalid_argument& error) {
              return error.what();
            }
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
  auto* simulator = command
                        ->add_flag("--simulator", arguments->simulator,
                                   "Serve a simulated mount, with a profile of its own")
                        ->excludes(controller)
                        ->excludes(profile);
  command->add_option("--mounts", arguments->mounts, "With --simulator: how many simulated mounts")
      ->check(CLI::Range(1, 16))
      ->needs(simulator)
      ->capture_default_str();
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
