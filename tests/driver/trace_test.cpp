// Errors and the trace: RaiseError in both modes, the trace line and its
// file record, and the scrambler.
#include "diag/trace.hpp"

#include <fstream>

#include "diag/error_constants.hpp"
#include "diag/raise_error.hpp"
#include "driver_fixture.hpp"
#include "platform/log.hpp"

namespace torvik::testing {
namespace {

using DiagTrace = DriverTest;

using automation::Variant;
using driver::Telescope;

// Debug is left unset here. The error must still be thrown, but neither DebugLog nor RaiseError
// may load the list or create the file on the way.
TEST_F(DiagTrace, TraceOffLeavesNoListAndNoFile) {
  Create();
  diag::DebugLog(diag::DefaultDiagnostics(), "CommandString", "", Variant("getstatus"));
  EXPECT_THROW(
      diag::RaiseError(diag::DefaultDiagnostics(), diag::ErrNotImplemented, diag::ErrorSource, "x"),
      automation::ComError);
  EXPECT_FALSE(diag::TraceList::Instance().loaded());
  EXPECT_TRUE(diag::TraceList::Instance().Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(DiagTrace, FirstLineOfTheProcessComesAfterTheVersionLineInFileAndBelowItInTheList) {
  SetSetting("Debug", "brisket");
  Create();
  diag::DebugLog(diag::DefaultDiagnostics(), "CommandString", "", Variant("getstatus"));
  // The list holds the newest line first and the file the oldest first, so one DebugLog call gives
  // two entries in opposite orders: lines[1] is records[0]. The version line is written ahead of
  // the first traced line.
  const auto lines = diag::TraceList::Instance().Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Cutting at the first TAB drops the time, which differs from run to run. The empty event leaves
  // two TABs side by side.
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
  diag::DebugLog(diag::DefaultDiagnostics(), "PollMount", "cached", Variant());
  // Binary mode keeps the CR and LF as they are in the file, so the last three characters can be
  // checked exactly.
  std::ifstream in(log_file(), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text.front(), '"');
  EXPECT_EQ(text.substr(text.size() - 3), "\"\r\n");
  EXPECT_EQ(text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\"\r\n"),
            std::string::npos);
  const auto records = diag::DecodeLogFile(log_file(), "ABCDEFGH");
  ASSERT_EQ(records.size(), 2u);
  // An empty Variant leaves the value field empty, yet its TAB is still written, so the record
  // ends in a TAB.
  EXPECT_EQ(records[1].substr(records[1].find('\t')), "\tPollMount\tcached\t");
}

// This test once pinned the failure of every traced call (error 75); a
// failing log file is now reported once and the driver goes on.
TEST_F(DiagTrace, UnwritableLogFileStoppedEveryRequest) {
  std::vector<std::string> logged;
  // The sink writes into the local vector by reference, so the previous sink has to be back in
  // place before this test ends. That happens ahead of the first ASSERT in the body, which could
  // return early.
  const platform::LogSink previous =
      platform::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  SetSetting("Debug", "brisket");
  // Nothing can be created under /proc/self, so opening the file fails even for root. A plain
  // missing folder might simply be created.
  SetSetting("Log File", "/proc/self/no-such-dir/torvik.debug");
  Telescope& t = Connected();
  EXPECT_TRUE(t.GetConnected());
  EXPECT_NO_THROW(diag::DebugLog(diag::DefaultDiagnostics(), "CommandString", "", Variant("x")));
  EXPECT_NO_THROW(t.RightAscension());
  clock_.Advance(1'000);
  EXPECT_NO_THROW(t.SlewToCoordinatesAsync(3.0, 10.0));
  platform::SetLogSink(previous);

  const auto lines = diag::TraceList::Instance().Lines();
  // The text stops at the open parenthesis because the system's reason follows it. The list
  // carries it as the value of a DebugLog line, while the log sink gets it at the very start.
  const std::string report =
      "trace log file /proc/self/no-such-dir/torvik.debug cannot be written (";
  // Several traced calls follow the failed write, so a count of one shows that the later ones
  // don't repeat the report.
  const auto reports = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("\tDebugLog\tlog file failed\t" + report) != std::string::npos;
  });
  EXPECT_EQ(reports, 1) << "reported once";
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind(report, 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("the trace goes on in memory only"), std::string::npos);
  // The trace went on in the list.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           // This command comes from the slew, which is sent after the file has
                           // failed. RA 3.0 hours is written as 03+00.0, hours and then minutes
                           // with a tenth.
                           return line.find("gotoradec?RA=03+00.0") != std::string::npos;
                         }),
            lines.end());
}

struct SoftCase {
  bool soft;
};

TEST_F(DiagTrace, RaiseErrorRaisesOrShowsTheBoxAndTracesEitherWay) {
  SetSetting("Debug", "brisket");
  Telescope& t = Create();
  const std::string description = "Property (Get) ApertureArea is not implemented in this driver.";
  const auto error = ErrorOf([&] {
    diag::RaiseError(diag::DefaultDiagnostics(), diag::ErrNotImplemented, diag::ErrorSource,
                     description);
  });
  // The same code appears below as a signed 32-bit number: 0x80040400 is 2147746816, and less
  // 4294967296 that gives -2147220480.
  EXPECT_EQ(error.hresult(), automation::HResult(0x80040400u));
  EXPECT_EQ(error.source(), "ASCOM Torvik Driver");
  EXPECT_EQ(error.description(), description);
  EXPECT_FALSE(error.help_file().has_value());
  EXPECT_TRUE(ui_.boxes().empty());

  // The switch is made on the telescope but RaiseError is called with DefaultDiagnostics, so the
  // setting must be shared between them. From here the call returns to its caller instead of
  // throwing.
  t.SetSoftErrors(1);
  EXPECT_NO_THROW(diag::RaiseError(diag::DefaultDiagnostics(), diag::ErrNotImplemented,
                                   diag::ErrorSource, description));
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].title, "ASCOM Torvik Driver");
  EXPECT_EQ(ui_.boxes()[0].text, "Error (-2147220480)" + description);
  EXPECT_EQ(ui_.boxes()[0].buttons, platform::MsgBoxButtons::Ok);
  EXPECT_EQ(ui_.boxes()[0].icon, platform::MsgBoxIcon::None);

  const auto lines = diag::TraceList::Instance().Lines();
  // The two newest lines are the shown error and, below it, the thrown one. Both must read the
  // same, so the trace doesn't depend on the mode. Older lines may lie beneath them, hence "at
  // least two".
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
  // Character i is combined with key character (i + 1) mod 8: i = 0 takes B, i = 7 wraps to A and
  // i = 8 takes B again.
  const std::string expected_keys = "BCDEFGHAB";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The scrambling is an XOR, so a second XOR with the plain text leaves the key character that
    // was used.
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
    // Base64 turns each started group of three bytes into four characters, so lengths 1, 2 and 3
    // all give 4, and the empty text gives nothing at all.
    EXPECT_EQ(out.size(), text.empty() ? 0u : 4u) << text;
    if (!text.empty()) {
      EXPECT_EQ(out.substr(4 - padding.size()), padding) << text;
      // The character just before the expected padding must be a real one, which rules out too
      // much padding. For "xy" that is index 2.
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
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which are the last two
  // characters of the standard alphabet. The URL-safe variant would give - and _ here.
  EXPECT_EQ(diag::Base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // 100 bytes become 136 characters, well past the 76 at which MIME encoders break the line.
  EXPECT_EQ(diag::Base64Encode(std::string(100, 'a')).find('\n'), std::string::npos);
  EXPECT_EQ(diag::Base64Decode("TWE="), "Ma");
  EXPECT_THROW(diag::Base64Decode("TW=E"), std::invalid_argument);
}

using DiagTraceRotation = DriverTest;

std::uintmax_t SizeOf(const std::filesystem::path& file) {
  // The error_code overload doesn't throw, so a file that doesn't exist counts as 0 bytes. That
  // passes an upper limit but fails a lower one.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

std::string ValueOf(const std::string& line) {
  // The value is the last field, so this holds for values without a TAB. In a line with no TAB,
  // npos + 1 wraps to 0 and the whole line comes back.
  return line.substr(line.rfind('\t') + 1);
}

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A server with the trace on once wrote 18 MB in 10 s to a file that only
// grew.
TEST_F(DiagTraceRotation, TraceLogGrewWithoutBound) {
  SetSetting("Debug", "brisket");
  // The size is in units of 1024 bytes, and the count covers the rotated files besides the current
  // one: here three files in all.
  SetSetting("Log File Size", "1");
  SetSetting("Log Files Kept", "2");
  Create();
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) {
    diag::DebugLog(diag::DefaultDiagnostics(), "Test", "line", Variant(std::to_string(i)));
    ASSERT_LE(SizeOf(log_file()), 1024u) << "after line " << i;
  }
  for (int n = 1; n <= 2; ++n) {
    const auto rotated = diag::RotatedLogFile(log_file(), n);
    EXPECT_LE(SizeOf(rotated), 1024u) << rotated;
    // Rotated only when the next record would not fit: each file is full.
    EXPECT_GT(SizeOf(rotated), 1024u - 100u) << rotated;
  }
  EXPECT_FALSE(std::filesystem::exists(diag::RotatedLogFile(log_file(), 3)));

  // Decoded across the three files, oldest first: the latest lines, in order.
  const auto records = diag::DecodeLog(log_file(), diag::kDefaultScramblerKey);
  ASSERT_GT(records.size(), 40u);
  for (std::size_t k = 0; k < records.size(); ++k) {
    // The last record must be 199 and the others count back from it without a gap; with 50 records
    // the first would be 150. A record lost, doubled or out of order at a file boundary breaks the
    // sequence, as would a version line still present.
    EXPECT_EQ(ValueOf(records[k]), std::to_string(kLines - records.size() + k)) << k;
  }
}

TEST_F(DiagTraceRotation, ARecordLargerThanTheLimitHasAFileToItself) {
  SetSetting("Debug", "brisket");
  SetSetting("Log File Size", "1");
  SetSetting("Log Files Kept", "1");
  Create();
  const std::string big(2000, 'x');
  diag::DebugLog(diag::DefaultDiagnostics(), "Test", "small", Variant("a"));
  diag::DebugLog(diag::DefaultDiagnostics(), "Test", "big", Variant(big));
  auto current = diag::DecodeLogFile(log_file(), diag::kDefaultScramblerKey);
  // The 2000-character value can't fit in 1024 bytes, so the file holding the version line and
  // "small" is rotated away and the big record starts a new one, whole.
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(ValueOf(current[0]), big);
  // The current file is already over the limit, so this record rotates again. The big one moves to
  // the first rotated file, and with one file kept the older one is dropped.
  diag::DebugLog(diag::DefaultDiagnostics(), "Test", "after", Variant("b"));
  current = diag::DecodeLogFile(log_file(), diag::kDefaultScramblerKey);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(ValueOf(current[0]), "b");
  const auto all = diag::DecodeLog(log_file(), diag::kDefaultScramblerKey);
  ASSERT_EQ(all.size(), 2u) << "the version line and the small one went with the oldest file";
  EXPECT_EQ(ValueOf(all[0]), big);
}

TEST_F(DiagTraceRotation, FilesBeyondTheCountKeptAreRemovedAtTheNextRotation) {
  SetSetting("Debug", "brisket");
  SetSetting("Log File Size", "1");
  Create();
  diag::DebugLog(diag::DefaultDiagnostics(), "Test", "first",
                 Variant());  // the process's version line goes before it
  for (const int kept : {3, 1, 0}) {
    SCOPED_TRACE("kept " + std::to_string(kept));
    // The file and five rotated ones, left by a larger count before.
    for (int n = 0; n <= 5; ++n) {
      // Each file holds its own number, so its contents show later where it was moved. The
      // temporary stream closes at the end of the statement, before the driver touches the file.
      std::ofstream(n == 0 ? log_file() : diag::RotatedLogFile(log_file(), n), std::ios::binary)
          << "file " << n;
    }
    SetSetting("Log Files Kept", std::to_string(kept));
    Create();  // the settings are read at each creation
    // A value of 1100 characters is over the 1024-byte limit by itself, so this one call forces
    // exactly one rotation.
    diag::DebugLog(diag::DefaultDiagnostics(), "Test", "fill", Variant(std::string(1100, 'y')));
    // Each kept file moves up by one: with 3 kept, files 1 to 3 hold "file 0" to "file 2". With 0
    // kept this loop is skipped, and the old current file must be gone too.
    for (int n = 1; n <= kept; ++n) {
      EXPECT_EQ(Contents(diag::RotatedLogFile(log_file(), n)), "file " + std::to_string(n - 1));
    }
    // The check runs to 6 because moving file 5 up by one would create a sixth.
    for (int n = kept + 1; n <= 6; ++n) {
      EXPECT_FALSE(std::filesystem::exists(diag::RotatedLogFile(log_file(), n))) << n;
    }
    const auto current = diag::DecodeLogFile(log_file(), diag::kDefaultScramblerKey);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(ValueOf(current[0]), std::string(1100, 'y'));
  }
}

}  // namespace
}  // namespace torvik::testing
