// A folder of the test's own with a profile that points the driver at a
// simulator run as `torvik sim` on a free loopback port, whose journal (a
// line per request) the test can read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace torvik::testing {

// A controller's time at which the sidereal time at the simulator's site
// (E135+30) is about 1.5 h: a target near RA 1 h stands high in the south.
inline constexpr const char* kTargetOnTheMeridianUtc = "2026-12-22T10:25:00Z";

inline std::filesystem::path TestFolder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto dir =
      std::filesystem::temp_directory_path() / ("torvik-cli-" + std::to_string(::getpid()) + "-" +
                                                test->test_suite_name() + "-" + test->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The port in "listening on A:P" or in "... http://A:P/...".
inline std::string PortOf(const std::string& line, const std::string& after) {
  const std::size_t at = line.find(after);
  if (at == std::string::npos) return {};
  std::size_t start = line.find(':', at + after.size());
  if (start == std::string::npos) return {};
  ++start;
  std::size_t end = start;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(start, end - start);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestFolder();
    profile_ = (folder_ / "profile.toml").string();
  }
  void TearDown() override {
    if (server_) server_->Signal(SIGTERM);
    server_.reset();
    sim_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The simulator, and the profile pointed at it.
  void StartSimulator(std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"sim", "--bind", "127.0.0.1", "--port", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    sim_ = std::make_unique<ChildProcess>(TORVIK_BINARY, arguments);
    const auto line = sim_->WaitForLine(
        [](const std::string& text) { return text.rfind("listening on ", 0) == 0; });
    ASSERT_TRUE(line) << "torvik sim did not start: " << sim_->Wait().err;
    sim_port_ = PortOf(*line, "listening on");
    WriteProfile({{"IP Address", "127.0.0.1"}, {"Port", sim_port_}});
  }

  // `torvik ARGUMENTS` for a server, waited for until it says where its
  // API is, which becomes url_.
  void Serve(std::vector<std::string> arguments) {
    server_ = std::make_unique<ChildProcess>(TORVIK_BINARY, std::move(arguments));
    const auto line = server_->WaitForLine(
        [](const std::string& text) { return text.rfind("Alpaca API: ", 0) == 0; });
    ASSERT_TRUE(line) << "torvik serve did not start: " << server_->Wait().err;
    url_ = "http://127.0.0.1:" + PortOf(*line, "127.0.0.1");
  }
  // `torvik serve` on the test's profile.
  void ServeProfile() {
    Serve({"--profile", profile_, "serve", "--port", "0", "--discovery-port", "0"});
  }

  void WriteProfile(const std::vector<std::pair<std::string, std::string>>& values) {
    std::ofstream out(profile_);
    out << "[\"Telescope/Torvik.Telescope/Settings\"]\n";
    for (const auto& [name, value] : values) out << '"' << name << "\" = \"" << value << "\"\n";
  }

  RunResult Torvik(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--profile", profile_});
    return RunProgram(TORVIK_BINARY, std::move(arguments));
  }

  // Whether the simulator has received a request whose target starts so.
  // Its line reaches this process a moment after the command that caused
  // it has ended, so it is waited for (within the guard).
  bool SimulatorReceived(const std::string& target_start) {
    return sim_
        ->WaitForLine([&](const std::string& line) {
          return line.find(" GET /" + target_start) != std::string::npos;
        })
        .has_value();
  }
  // The same without waiting, for requests that must not have been sent:
  // the simulator prints each line before it answers, so every request of
  // a command that has ended is in its output by now.
  bool SimulatorReceivedSoFar(const std::string& target_start) {
    for (const std::string& line : sim_->Lines()) {
      if (line.find(" GET /" + target_start) != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path folder_;
  std::string profile_;
  std::unique_ptr<ChildProcess> sim_;
  std::string sim_port_;
  std::unique_ptr<ChildProcess> server_;
  std::string url_;
};

}  // namespace torvik::testing
