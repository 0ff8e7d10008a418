// torvik log decode of the scrambled trace file the driver itself wrote
// while a command ran.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

// Gives these tests a suite name of their own, which also goes into the name of their folder.
class CliLogDecode : public CliTest {};

TEST_F(CliLogDecode, DecodesTheFileTheDriverWrote) {
  StartSimulator();
  const std::string log = (folder_ / "trace.debug").string();
  // WriteProfile replaces the whole file, so the address and port that StartSimulator wrote are
  // repeated.
  WriteProfile({{"IP Address", "127.0.0.1"},
                {"Port", sim_port_},
                {"Debug", "brisket"},
                {"Log File", log},
                {"Scrambler Key", "Qz9!rT2w"}});
  ASSERT_EQ(Torvik({"get", "RightAscension"}).status, 0);
  // No file is named, so the log and its key have to come from the profile, as they did for the
  // command that wrote it.
  const RunResult decoded = Torvik({"log", "decode"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("getstatus"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("PollMount"), std::string::npos) << decoded.out;
  // With another key the same file does not read.
  const RunResult wrong = Torvik({"log", "decode", log, "--key", "Tv0rik#8"});
  EXPECT_EQ(wrong.out.find("getstatus"), std::string::npos);
}

TEST_F(CliLogDecode, DecodesTheFilesRotatedOutOfTheLogOldestFirst) {
  StartSimulator();
  const std::string log = (folder_ / "trace.debug").string();
  // The smallest size makes the runs rotate the log, and keeping 50 files ensures that none of the
  // early trace is dropped before it is counted.
  WriteProfile({{"IP Address", "127.0.0.1"},
                {"Port", sim_port_},
                {"Debug", "brisket"},
                {"Log File", log},
                {"Log File Size", "1"},
                {"Log Files Kept", "50"}});
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) ASSERT_EQ(Torvik({"get", "RightAscension"}).status, 0);
  // A second rotated file shows that more than one rotation took place, so the order of the old
  // files matters.
  ASSERT_TRUE(std::filesystem::exists(log + ".2")) << "the log was rotated";
  EXPECT_LE(std::filesystem::file_size(log), 1024u);
  const RunResult decoded = Torvik({"log", "decode"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Each run's trace starts with its version line; the oldest comes first.
  EXPECT_NE(decoded.out.substr(0, decoded.out.find('\n')).find("\tDriverVersion\t"),
            std::string::npos)
      << decoded.out;
  // One version line per run: a rotated file left out could lower the count, and one read twice
  // could raise it.
  std::size_t versions = 0;
  for (std::size_t at = 0; (at = decoded.out.find("\tDriverVersion\t", at)) != std::string::npos;
       ++at) {
    ++versions;
  }
  EXPECT_EQ(versions, static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace torvik::testing
