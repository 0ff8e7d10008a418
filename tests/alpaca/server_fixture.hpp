// The server under test, built from real parts: a fresh process state, a
// profile file of its own, the controller simulator on an ephemeral
// loopback port with the profile pointing the driver at it, the driver's
// apartment running on a thread of its own with the device on it, and (for
// ServerTest) the Alpaca server on an ephemeral loopback port. Everything
// is stopped and joined when the test ends, server first, so tests run in
// parallel and leave nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/device.hpp"
#include "alpaca/server.hpp"
#include "alpaca/setup_pages.hpp"
#include "alpaca_client.hpp"
#include "platform/apartment.hpp"
#include "platform/user_interface.hpp"
#include "sim/simulator.hpp"

namespace torvik::alpaca::testing {

// Runs an apartment's loop on a thread for the life of this object; the
// last call on it lets the device's driver object go, there, as the
// driver's objects may only be touched on their apartment.
class ApartmentThread {
 public:
  ApartmentThread(platform::Apartment& apartment, TelescopeDevice& device);
  ApartmentThread(const ApartmentThread&) = delete;
  ApartmentThread& operator=(const ApartmentThread&) = delete;
  ~ApartmentThread();

 private:
  platform::Apartment& apartment_;
  TelescopeDevice& device_;
  std::thread thread_;
};

// The driver's side: the simulator, the profile, the apartment on its
// thread and the device on it.
class DeviceTest : public ::testing::Test {
 protected:
  // The simulator's options: a faster mount for tests that wait for slews.
  explicit DeviceTest(sim::SimulatorOptions sim_options = {});
  ~DeviceTest() override;

  // Made, with its apartment thread, the first time it is needed, so that
  // a test can change the settings first. Not prepared.
  TelescopeDevice& device();
  // Prepares the device on the apartment, as the program does before
  // serving, once; the problems come from PrepareProblems.
  void Prepare();
  // Prepares, and waits for it to have run; what it found.
  std::vector<std::string> PrepareProblems();
  // The routes of the prepared device.
  const RouteTable& Routes();

  void SetSetting(const std::string& name, const std::string& value);
  std::string GetSetting(const std::string& name);
  // For on_call: keeps the record.
  void Keep(const CallRecord& record);
  // The driver calls in the order the apartment finished them.
  std::vector<CallRecord> Records();

  std::filesystem::path dir_;
  sim::Simulator sim_;
  platform::Apartment apartment_;
  platform::ScopedApartment scope_apartment_{apartment_};
  platform::ScriptedUserInterface ui_;
  platform::ScopedUserInterface scope_ui_{ui_};
  // What device() makes the device with.
  TelescopeDevice::Options device_options_;

  // Stops the apartment thread; the device's driver object goes first.
  void StopApartment();

 private:
  std::unique_ptr<TelescopeDevice> device_;
  std::unique_ptr<ApartmentThread> apartment_thread_;
  std::mutex mutex_;
  std::vector<CallRecord> records_;
  std::vector<std::string> problems_;
  bool prepare_posted_ = false;
};

class ServerTest : public DeviceTest {
 protected:
  explicit ServerTest(sim::SimulatorOptions sim_options = {});
  ~ServerTest() override;

  // Made, prepared and started with options_ the first time they are
  // needed, so that a test can change the settings and options first.
  Server& server();
  // Lets the server, the apartment's thread and the device go; the next
  // server() makes them again from the options and settings then.
  void Restart();
  std::uint16_t port() { return server().port(); }
  AlpacaClient Client() { return AlpacaClient(port()); }

  // Serves the setup dialog's pages on the server, with its session made
  // for the device's driver object as `torvik serve` makes it. Before the
  // first server().
  void EnableSetupPage();

  // PUT connected=true, expecting success.
  void Connect(AlpacaClient& client);
  // The device's summary, taken on the apartment.
  DeviceSummary Describe();

  ServerOptions options_;

 private:
  // Stops the server, then lets the setup page's session go on the
  // apartment, before the driver object it works on.
  void StopServer();

  std::unique_ptr<Server> server_;
  std::unique_ptr<SetupDialogPages> setup_pages_;
};

// The envelope of a 200 answer, checked for the keys every answer has.
struct Envelope {
  std::int64_t client_transaction_id = -1;
  std::int64_t server_transaction_id = -1;
  std::int64_t error_number = -1;
  std::string error_message;
  std::optional<boost::json::value> value;
};
Envelope ReadEnvelope(const HttpReply& reply);

// The setup page as a browser has it: the page served with its token, the
// dialog loaded, and its actions posted with that token.
class SetupPageSession {
 public:
  // The page of telescope `device_number`.
  explicit SetupPageSession(AlpacaClient& client, std::size_t device_number = 0);
  // The state the dialog loaded with.
  const boost::json::value& loaded() const { return loaded_; }
  // One action; null when it was not answered with 200.
  boost::json::value Action(const std::string& members);
  // "&Check": the status label's text afterwards.
  std::string Check();

 private:
  AlpacaClient& client_;
  std::string page_;
  std::string token_;
  boost::json::value loaded_;
};

}  // namespace torvik::alpaca::testing
