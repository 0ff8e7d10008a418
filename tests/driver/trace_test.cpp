// Errors and the trace: RaiseError in both modes, the trace line and its
// file record, and the scrambler.
#include "diag/trace.hpp"

#include <fstream>

#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver_fixture.hpp"

namespace torvik::testing {
namespace {

using DiagTrace = DriverTest;

using automation::Variant;
using driver::Telescope;

TEST_F(DiagTrace, TraceOffLeavesNoListAndNoFile) {
  Create();
  diag::DebugLog("CommandString", "", Variant("getstatus"));
  EXPECT_THROW(diag::RaiseError(diag::ErrNotImplemented, diag::ErrorSource, "x"),
               automation::ComError);
  EXPECT_FALSE(diag::TraceList::Instance().loaded());
  EXPECT_TRUE(diag::TraceList::Instance().Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(DiagTrace, FirstLineOfTheProcessComesAfterTheVersionLineInFileAndBelowItInTheList) {
  SetSetting("Debug", "brisket");
  Create();
  diag::DebugLog("CommandString", "", Variant("getstatus"));
  const auto lines = diag::TraceList::Instance().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].find('\t')), "\tCommandString\t\tgetstatus");
  EXPECT_EQ(lines[1].substr(lines[1].find('\t')), "\tDriverVersion\t4.4.0\t");
  const auto records = diag::DecodeLogFile(log_file(), diag::kDefaultScramblerKey);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], lines[1]);
  EXPECT_EQ(records[1], lines[0]);
  // time, TAB, source, TAB, event, TAB, value: always exactly three TABs.
  EXPECT_EQ(std::count(records[1].begin(), records[1].end(), '\t'), 3);
  EXPECT_EQ(records[1].substr(0, 19).size(), 19u);
}

TEST_F(DiagTrace, LogRecordsAreQuotedBase64EndingInCrLf) {
  SetSetting("Debug", "brisket");
  SetSetting("Scrambler Key", "ABCDEFGH");
  Create();
  diag::DebugLog("PollMount", "cached", Variant());
  std::ifstream in(log_file(), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text.front(), '"');
  EXPECT_EQ(text.substr(text.size() - 3), "\"\r\n");
  EXPECT_EQ(text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\"\r\n"),
            std::string::npos);
  const auto records = diag::DecodeLogFile(log_file(), "ABCDEFGH");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].substr(records[1].find('\t')), "\tPollMount\tcached\t");
}

TEST_F(DiagTrace, UnwritableLogFileFailsTheTracedCallAfterTheListLine) {
  SetSetting("Debug", "brisket");
  SetSetting("Log File", "/proc/self/no-such-dir/torvik.debug");
  Create();
  EXPECT_THROW(diag::DebugLog("CommandString", "", Variant("x")), automation::ComError);
  EXPECT_FALSE(diag::TraceList::Instance().Lines().empty());
}

struct SoftCase {
  bool soft;
};

TEST_F(DiagTrace, RaiseErrorRaisesOrShowsTheBoxAndTracesEitherWay) {
  SetSetting("Debug", "brisket");
  Telescope& t = Create();
  const std::string description = "Property (Get) ApertureArea is not implemented in this driver.";
  const auto error =
      ErrorOf([&] { diag::RaiseError(diag::ErrNotImplemented, diag::ErrorSource, description); });
  EXPECT_EQ(error.hresult(), automation::HResult(0x80040400u));
  EXPECT_EQ(error.source(), "ASCOM Torvik Driver");
  EXPECT_EQ(error.description(), description);
  EXPECT_FALSE(error.help_file().has_value());
  EXPECT_TRUE(ui_.boxes().empty());

  t.SetSoftErrors(1);
  EXPECT_NO_THROW(diag::RaiseError(diag::ErrNotImplemented, diag::ErrorSource, description));
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].title, "ASCOM Torvik Driver");
  EXPECT_EQ(ui_.boxes()[0].text, "Error (-2147220480)" + description);
  EXPECT_EQ(ui_.boxes()[0].buttons, platform::MsgBoxButtons::Ok);
  EXPECT_EQ(ui_.boxes()[0].icon, platform::MsgBoxIcon::None);

  const auto lines = diag::TraceList::Instance().Lines();
  ASSERT_GE(lines.size(), 2u);
  const std::string expected = "\tError (-2147220480)\tASCOM Torvik Driver\t" + description;
  EXPECT_EQ(lines[0].substr(lines[0].find('\t')), expected);
  EXPECT_EQ(lines[1].substr(lines[1].find('\t')), expected);
}

TEST(ScrambleText, KeyPositionsStartAtTheSecondCharacterAndWrap) {
  const std::string key = "ABCDEFGH";
  const std::string text = "abcdefghi";
  const std::string scrambled = diag::Base64Decode(diag::ScrambleText(text, key));
  ASSERT_EQ(scrambled.size(), 9u);
  const std::string expected_keys = "BCDEFGHAB";
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(static_cast<char>(scrambled[i] ^ text[i]), expected_keys[i]) << i;
  }
  EXPECT_EQ(diag::UnscrambleText(diag::ScrambleText(text, key), key), text);
}

TEST(ScrambleText, PaddingFollowsTheLengthAndZeroCodesAreKept) {
  const std::string key = "ABCDEFGH";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"x", "=="},
      {"xy", "="},
      {"xyz", ""},
  };
  for (const auto& [text, padding] : cases) {
    const std::string out = diag::ScrambleText(text, key);
    EXPECT_EQ(out.size(), text.empty() ? 0u : 4u) << text;
    if (!text.empty()) {
      EXPECT_EQ(out.substr(4 - padding.size()), padding) << text;
      EXPECT_NE(out[3 - padding.size()], '=') << text;
    }
  }
  // "B" meets key character "B": code 0, still encoded.
  EXPECT_EQ(diag::ScrambleText("B", key), "AA==");
}

TEST(Base64Encode, StandardAlphabetWithoutLineBreaks) {
  EXPECT_EQ(diag::Base64Encode("Man"), "TWFu");
  EXPECT_EQ(diag::Base64Encode("Ma"), "TWE=");
  EXPECT_EQ(diag::Base64Encode("M"), "TQ==");
  EXPECT_EQ(diag::Base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(diag::Base64Encode(std::string(100, 'a')).find('\n'), std::string::npos);
  EXPECT_EQ(diag::Base64Decode("TWE="), "Ma");
  EXPECT_THROW(diag::Base64Decode("TW=E"), std::invalid_argument);
}

}  // namespace
}  // namespace torvik::testing
