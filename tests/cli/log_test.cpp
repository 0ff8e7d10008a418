// torvik log decode of the scrambled trace file the driver itself wrote
// while a command ran.
#include <gtest/gtest.h>

#include "cli_fixture.hpp"

namespace torvik::testing {
namespace {

class CliLogDecode : public CliTest {};

TEST_F(CliLogDecode, DecodesTheFileTheDriverWrote) {
  StartSimulator();
  const std::string log = (folder_ / "trace.debug").string();
  WriteProfile({{"IP Address", "127.0.0.1"},
                {"Port", sim_port_},
                {"Debug", "brisket"},
                {"Log File", log},
                {"Scrambler Key", "Qz9!rT2w"}});
  ASSERT_EQ(Torvik({"get", "RightAscension"}).status, 0);
  const RunResult decoded = Torvik({"log", "decode"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("getstatus"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("PollMount"), std::string::npos) << decoded.out;
  // With another key the same file does not read.
  const RunResult wrong = Torvik({"log", "decode", log, "--key", "Tv0rik#8"});
  EXPECT_EQ(wrong.out.find("getstatus"), std::string::npos);
}

}  // namespace
}  // namespace torvik::testing
