// The profile store's tests' fixture: a folder of the test's own holding
// the profile file, and the platform log caught line by line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/profile_store.hpp"

namespace torvik::platform {

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name keep parallel runs apart; the suite matters because several
    // suites are aliases of this one fixture.
    dir_ = std::filesystem::temp_directory_path() /
           ("torvik-profile-test-" + std::to_string(::getpid()) + "-" + test->test_suite_name() +
            "-" + test->name());
    std::filesystem::remove_all(dir_);
    previous_sink_ = SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink set in SetUp captures this, so it has to go before the fixture does.
    SetLogSink(previous_sink_);
    std::error_code ec;
    // A test may have taken its own rights to the folder away, which would stop the removal. The
    // error code keeps a folder that was never made from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "profile.toml"; }
  void WriteRaw(const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string ReadRaw() const {
    // A missing file reads as empty text, not as a failure.
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir_;
  std::vector<std::string> log_;
  LogSink previous_sink_;
};

}  // namespace torvik::platform
