// The INDI driver under test, from real parts: the controller simulator in
// this process on an ephemeral loopback port, a profile file of the test's
// own pointing the driver at it, and the real indiserver (on a free port,
// with a local socket name of its own, so tests run in parallel) running
// the real indi_torvik_telescope program, reached through IndiClient.
// Everything is stopped and reaped when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "indi_client.hpp"
#include "sim/simulator.hpp"

namespace torvik::indi::testing {

inline constexpr const char* kDevice = "Torvik";

class IndiTest : public ::testing::Test {
 protected:
  IndiTest();
  ~IndiTest() override;

  // Starts the simulator (with options_), indiserver and the driver, and
  // connects a client that has asked for the properties. A test may change
  // options_ and the profile before.
  void Start();
  // Start(), then CONNECTION, waiting until it is Ok.
  void StartConnected();

  // For tests that start the drivers themselves: the simulator and the
  // profile as Start() makes them; then indiserver with a control FIFO and
  // no driver, as INDI's web manager runs it, and a client that has asked
  // for the properties; then instances of the driver, one per device name,
  // started at once (`start DRIVER -n "NAME"` on the FIFO).
  void PrepareProfile();
  void StartServerWithFifo();
  void StartDrivers(const std::vector<std::string>& devices);
  // Ends the client, then indiserver and its drivers; the destructor does
  // the same, after a derived fixture's simulators are gone.
  void Stop();

  sim::Simulator& simulator() { return *simulator_; }
  IndiClient& client() { return *client_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The commands the simulator received, in order.
  std::vector<std::string> Commands() const;
  // The first journal entry from `from` on whose command starts with `prefix`.
  std::optional<sim::JournalEntry> FindCommand(const std::string& prefix,
                                               std::size_t from = 0) const;
  std::string ProfileValue(const std::string& name) const;

  sim::SimulatorOptions options_;
  // Added to indiserver's environment, and so the driver's ("NAME=value").
  std::vector<std::string> environment_;

 private:
  // indiserver with these arguments after its own, and the client.
  void SpawnServer(const std::vector<std::string>& tail);
  void StopServer();

  std::filesystem::path folder_;
  std::filesystem::path fifo_;
  std::unique_ptr<sim::Simulator> simulator_;
  pid_t server_ = -1;
  std::unique_ptr<IndiClient> client_;
};

}  // namespace torvik::indi::testing
