// The Alpaca server as `torvik serve --simulator` puts it together, in the
// benchmark's own process: a simulator, a profile pointing the driver at it,
// the driver's apartment on a thread of its own and the server on port 0.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "alpaca/device.hpp"
#include "alpaca/server.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "platform/apartment.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"
#include "sim/simulator.hpp"

namespace torvik::bench {

class ServedMount {
 public:
  // `settings`: driver settings written beside the controller's address;
  // `threads`: the server's HTTP threads, 0 for its default.
  ServedMount(const std::string& name, sim::SimulatorOptions simulator_options,
              const std::map<std::string, std::string>& settings = {}, std::size_t threads = 0)
      : simulator_(std::move(simulator_options)) {
    driver::ResetProcessState();
    driver::RegisterTelescopeClass();
    folder_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    platform::ProfileStore::SetActivePath(folder_ / "profile.toml");
    simulator_.Start();
    platform::Profile profile;
    profile.WriteValue(driver::kProgId, "IP Address", "127.0.0.1", "Settings");
    profile.WriteValue(driver::kProgId, "Port", std::to_string(simulator_.port()), "Settings");
    for (const auto& [setting, value] : settings) {
      profile.WriteValue(driver::kProgId, setting, value, "Settings");
    }
    apartment_thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "apartment");
      apartment_.Run();
    });
    apartment_.PostCall([this] { device_.Prepare(); });
    alpaca::ServerOptions options;
    options.port = 0;
    options.discovery.reset();
    if (threads != 0) options.threads = threads;
    server_ = std::make_unique<alpaca::Server>(options, apartment_, device_);
    server_->Start();
  }
  ServedMount(const ServedMount&) = delete;
  ServedMount& operator=(const ServedMount&) = delete;
  ~ServedMount() {
    server_.reset();
    apartment_.PostCall([this] {
      device_.Release();
      apartment_.Stop();
    });
    apartment_thread_.join();
    simulator_.Stop();
    driver::ResetProcessState();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::uint16_t port() const { return server_->port(); }
  sim::Simulator& simulator() { return simulator_; }
  platform::Apartment& apartment() { return apartment_; }
  // On the apartment only.
  alpaca::TelescopeDevice& device() { return device_; }

 private:
  std::filesystem::path folder_;
  sim::Simulator simulator_;
  platform::Apartment apartment_;
  platform::ScopedApartment scope_{apartment_};
  alpaca::TelescopeDevice device_{alpaca::TelescopeDevice::Options{}};
  std::thread apartment_thread_;
  std::unique_ptr<alpaca::Server> server_;
};

}  // namespace torvik::bench
