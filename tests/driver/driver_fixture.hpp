// A driver under test: a fresh process state, a profile file of its own, a
// scripted user interface, an apartment on a manual clock, and the
// controller simulator on an ephemeral loopback port, with the profile
// pointing the driver at it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/com_error.hpp"
#include "driver/mount_context.hpp"
#include "driver/telescope.hpp"
#include "platform/apartment.hpp"
#include "platform/objects.hpp"
#include "platform/profile.hpp"
#include "platform/user_interface.hpp"
#include "sim/simulator.hpp"
#include "support/http_test_server.hpp"
#include "support/test_profile.hpp"

namespace torvik::testing {

class DriverTest : public ::testing::Test {
 protected:
  // Most tests drive the driver's time with the manual clock; those that
  // run a synchronous slew or a guide pulse let it pass by itself.
  explicit DriverTest(bool real_time = false)
      : apartment_(real_time ? static_cast<platform::Clock&>(platform::SystemClock::Instance())
                             : clock_) {
    driver::ResetProcessState();
    platform::SetCreationFaults({});
    sim_.Start();
    dir_ = MakeTestProfile("torvik-driver-test-", sim_.port());
  }

  ~DriverTest() override {
    scope_ui_.reset();
    telescopes_.clear();
    driver::ResetProcessState();
    platform::SetCreationFaults({});
    platform::ProfileStore::SetActivePath({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetSetting(const std::string& name, const std::string& value) {
    WriteDriverSetting(name, value);
  }
  std::string GetSetting(const std::string& name, const std::string& sub_key = "Settings") {
    return ReadDriverSetting(name, sub_key);
  }

  driver::Telescope& Create() {
    telescopes_.push_back(std::make_shared<driver::Telescope>());
    return *telescopes_.back();
  }
  driver::Telescope& Connected() {
    driver::Telescope& t = Create();
    t.SetConnected(true);
    return t;
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& e : sim_.journal().Entries()) commands.push_back(e.command);
    return commands;
  }

  std::filesystem::path log_file() const { return dir_ / "torvik.debug"; }

  // A controller that answers each command (the text before "?") with the
  // comment given for it, for replies the simulator would never send. The
  // driver objects created afterwards talk to it.
  void UseScriptedController(std::map<std::string, std::string> comments) {
    {
      std::lock_guard lock(scripted_mutex_);
      scripted_comments_ = std::move(comments);
    }
    if (!scripted_) {
      scripted_ = std::make_unique<HttpTestServer>([this](const HttpTestServer::Request& r) {
        std::string command = r.target.substr(1);
        command = command.substr(0, command.find('?'));
        std::lock_guard lock(scripted_mutex_);
        const auto it = scripted_comments_.find(command);
        return HttpTestServer::Reply{.body = "<html><!--" +
                                             (it == scripted_comments_.end() ? "OK" : it->second) +
                                             "--></html>"};
      });
    }
    SetSetting("Port", std::to_string(scripted_->port()));
  }
  void SetScriptedComment(const std::string& command, const std::string& comment) {
    std::lock_guard lock(scripted_mutex_);
    scripted_comments_[command] = comment;
  }
  std::vector<std::string> ScriptedCommands() const {
    std::vector<std::string> commands;
    for (const auto& r : scripted_->requests()) commands.push_back(r.target.substr(1));
    return commands;
  }

  std::filesystem::path dir_;
  platform::ManualClock clock_{1'000'000};
  platform::Apartment apartment_{clock_};
  platform::ScopedApartment scope_apartment_{apartment_};
  platform::ScriptedUserInterface ui_;
  std::unique_ptr<platform::ScopedUserInterface> scope_ui_ =
      std::make_unique<platform::ScopedUserInterface>(ui_);
  // Fast slews, so that a synchronous slew in real time ends soon.
  sim::Simulator sim_{sim::SimulatorOptions{.mount = {.slew_rate_deg_per_s = 2000}}};
  std::mutex scripted_mutex_;
  std::map<std::string, std::string> scripted_comments_;
  std::unique_ptr<HttpTestServer> scripted_;
  std::vector<std::shared_ptr<driver::Telescope>> telescopes_;
};

class RealTimeDriverTest : public DriverTest {
 protected:
  RealTimeDriverTest() : DriverTest(true) {}
};

// The error a call raised, or a test failure when it raised none.
template <class Call>
automation::ComError ErrorOf(Call call) {
  try {
    call();
  } catch (const automation::ComError& e) {
    return e;
  }
  ADD_FAILURE() << "no error was raised";
  return automation::ComError(0, "", "");
}

}  // namespace torvik::testing
