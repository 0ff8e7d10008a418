// The profile store against files a person or a crash has left: the layout
// it has always written, hand edits it cannot read, nesting meant to crash
// it, temporary files of a killed writer, and processes that start together
// on a new profile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "automation/com_error.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"
#include "platform/profile_store_fixture.hpp"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettings = "Telescope/Torvik.Telescope/Settings";

std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

using ProfileStoreFormat = ProfileStoreTest;

TEST_F(ProfileStoreFormat, WrittenFileLooksAsItAlwaysHas) {
  // Byte for byte what the store wrote before it moved to toml++.
  const std::string expected =
      "# Torvik profile store: the settings of each registered driver.\n"
      "# Written by the drivers and their setup page; every value is a string.\n"
      "\n"
      "\n"
      "[\"Telescope/Torvik.Telescope\"]\n"
      "\"\" = \"Torvik Mount\"\n"
      "DriverVersion = \"4.4.0\"\n"
      "\n"
      "[\"Telescope/Torvik.Telescope/Settings\"]\n"
      "Empty = \"\"\n"
      "GuideRate = \"3\"\n"
      "\"IP Address\" = \"192.168.0.10\"\n"
      "Location = \"Z\xc3\xbcrich\"\n"
      "\"Log File\" = \"/home/user/.local/state/torvik/torvik.debug\"\n"
      "Tab = \"a\\tb\"\n"
      "\n";
  Profile profile{ProfileStore(file())};
  profile.Register("Torvik.Telescope", "Torvik Mount");
  profile.WriteValue("Torvik.Telescope", "DriverVersion", "4.4.0");
  profile.WriteValue("Torvik.Telescope", "IP Address", "192.168.0.10", "Settings");
  profile.WriteValue("Torvik.Telescope", "GuideRate", "3", "Settings");
  profile.WriteValue("Torvik.Telescope", "Log File", "/home/user/.local/state/torvik/torvik.debug",
                     "Settings");
  profile.WriteValue("Torvik.Telescope", "Location", "Z\xc3\xbcrich", "Settings");
  profile.WriteValue("Torvik.Telescope", "Empty", "", "Settings");
  profile.WriteValue("Torvik.Telescope", "Tab", "a\tb", "Settings");
  EXPECT_EQ(ReadRaw(), expected);
}

TEST_F(ProfileStoreFormat, FileOfTheEarlierStoreAndHandEditsReadTheSame) {
  // The earlier store wrote values with quotes or line breaks as multi-line
  // strings; a person may have typed numbers and flags bare.
  WriteRaw(
      "# Torvik profile store: the settings of each registered driver.\n\n\n"
      "[\"Telescope/Torvik.Telescope/Settings\"]\n"
      "\"IP Address\" = \"192.168.0.10\"\n"
      "quoted = \"\"\"\na\"quote\\\\back\\\n\"\"\"\n"
      "lines = \"\"\"\nfirst\nsecond\\\n\"\"\"\n"
      "GuideRate = 3\n"
      "SoftErrors = true\n"
      "literal = 'C:\\path'  # a comment\n");
  const auto all = ProfileStore(file()).ReadAll();
  ASSERT_TRUE(all.contains(kSettings));
  const ProfileStore::Section expected = {
      {"IP Address", "192.168.0.10"}, {"quoted", "a\"quote\\back"},
      {"lines", "first\nsecond"},     {"GuideRate", "3"},
      {"SoftErrors", "true"},         {"literal", "C:\\path"}};
  EXPECT_EQ(all.at(std::string(kSettings)), expected);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ProfileStoreFormat, TextThatIsNotUtf8IsStoredReadably) {
  // A TOML file holds only Unicode text; a Latin-1 value from a client
  // must not turn the file into one the store refuses to read.
  ProfileStore store(file());
  store.Write(kSettings, "Location", "Z\xfcrich");
  store.Write(kSettings, "IP Address", "10.0.0.1");
  EXPECT_EQ(store.Damage(), std::nullopt);
  EXPECT_EQ(store.Read(kSettings, "Location"), "Z\xc3\xbcrich");
  EXPECT_EQ(store.Read(kSettings, "IP Address"), "10.0.0.1");
}

std::string Repeat(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

using ProfileStoreDamage = ProfileStoreTest;

TEST_F(ProfileStoreFormat, NameEndingInBlanksSurvivesARewrite) {
  // toml++'s formatter wrote "key\t\t" bare, which reads back as "key";
  // found by fuzzing the loader.
  ProfileStore store(file());
  for (const std::string name : {"key\t\t", "key ", "\tkey", "k\tey", ""}) {
    store.Write("S\t", name, "value of '" + name + "'");
  }
  store.Write("S\t", "key", "plain");
  const auto all = ProfileStore(file()).ReadAll();
  ASSERT_TRUE(all.contains("S\t")) << ReadRaw();
  EXPECT_EQ(all.at("S\t").size(), 6U) << ReadRaw();
  for (const std::string name : {"key\t\t", "key ", "\tkey", "k\tey", ""}) {
    EXPECT_EQ(store.Read("S\t", name), "value of '" + name + "'") << ReadRaw();
  }
  EXPECT_EQ(store.Read("S\t", "key"), "plain");
}

struct DamageCase {
  std::string name;
  std::string text;
  std::size_t line;
  std::size_t column;
  std::string message;  // a part of what the damage says
};

std::vector<DamageCase> DamageCases() {
  const std::string deep_header = "[" + Repeat("a.", 20000) + "a]\n";
  const std::string deep_key = "[S]\n" + Repeat("a.", 20000) + "a = '1'\n";
  const std::string deep_inline = "[S]\nx = " + Repeat("{a=", 7000);
  return {
      {"cut-off string", "[\"S\"]\n\"IP Address\" = \"10.0", 2, 21, "string"},
      {"Latin-1 literal string",
       "[\"Telescope/Torvik.Telescope/Settings\"]\nLocation = 'Z\xfcrich'\n", 2, 13, "utf-8"},
      {"Latin-1 byte alone", "[a]\nx = '\xff'\n", 2, 5, "utf-8"},
      {"Latin-1 after good lines", "[S]\na = \"1\"\nb = \"2\"\nc = \"caf\xe9\"\n", 4, 8, "utf-8"},
      {"7,000 [ opening the file", std::string(7000, '['), 1, 2, "array of tables"},
      {"7,000 [ in a value", "[S]\nx = " + std::string(7000, '[') + std::string(7000, ']'), 2, 5,
       "an array or inline table"},
      {"20,000 dotted keys in a header", deep_header, 1, 3, "dotted [section] name"},
      {"20,000 dotted keys in a key", deep_key, 2, 2, "dotted key"},
      {"7,000 inline tables", deep_inline, 2, 5, "an array or inline table"},
      {"an array that toml++ asserts on", "[ab]\nx = [0,}]_\n", 2, 5, "an array or inline table"},
      {"a date that toml++ asserts on", "\nd = 1979-05-27T'7:32:00]\n", 2, 5,
       "neither quoted text"},
      {"a date", "[S]\nd = 1979-05-27\n", 2, 5, "neither quoted text"},
      {"a bare word", "[S]\nIP = localhost\n", 2, 6, "neither quoted text"},
      {"a value outside any section", "x = \"1\"\n[S]\n", 1, 5, "not a [section]"},
      {"a table in a section", "[S]\nx = \"1\"\n[S.T]\ny = \"2\"\n", 3, 3, "nests sections"},
      {"an array in a section", "[S]\nx = [\"1\", \"2\"]\n", 2, 5, "an array"},
      {"a quoted table in a section", "[S]\nx = \"1\"\n[\"S\".\"T\"]\n", 3, 5, "nests sections"},
  };
}

TEST_F(ProfileStoreDamage, IsToldWithLineAndColumnAndNothingIsWritten) {
  for (const DamageCase& row : DamageCases()) {
    SCOPED_TRACE(row.name);
    WriteRaw(row.text);
    ProfileStore store(file());
    const auto damage = store.Damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->path, file());
    EXPECT_EQ(damage->line, row.line);
    EXPECT_EQ(damage->column, row.column);
    EXPECT_NE(damage->message.find(row.message), std::string::npos) << damage->message;
    EXPECT_TRUE(store.ReadAll().empty());
    EXPECT_EQ(store.Read("S", "x"), std::nullopt);

    try {
      store.Write(kSettings, "GuideRate", "2");
      ADD_FAILURE() << "a damaged profile was written";
    } catch (const automation::ComError& e) {
      EXPECT_EQ(e.hresult(), automation::RuntimeHResult(75));
      const std::string where =
          "at line " + std::to_string(row.line) + ", column " + std::to_string(row.column);
      EXPECT_NE(e.description().find(where), std::string::npos) << e.description();
      EXPECT_NE(e.description().find(file().string()), std::string::npos) << e.description();
    }
    EXPECT_EQ(ReadRaw(), row.text);
  }
}

TEST_F(ProfileStoreDamage, LatinOneProfileReadsAsDamaged) {
  // toml11 read past its buffer on these; under ASan any overrun fails here.
  for (const std::string text : {"[\"Telescope/Torvik.Telescope/Settings\"]\n"
                                 "Location = 'Z\xfcrich'\n",
                                 "x = '\xff'", "[S]\nx = '\xff", "[S]\nx = \"\xff"}) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    const auto damage = ProfileStore(file()).Damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_NE(damage->message.find("utf-8"), std::string::npos) << damage->message;
  }
}

TEST_F(ProfileStoreDamage, ProfileStoreSurvivesDeepNesting) {
  // Each of these crashed a parser by recursion, in the parser or in
  // freeing what it built.
  constexpr int kDepth = 100000;
  const std::vector<std::string> texts = {
      Repeat("[", kDepth),
      "x = " + Repeat("[", kDepth) + Repeat("]", kDepth),
      "x = " + Repeat("{a=", kDepth) + "1" + Repeat("}", kDepth),
      Repeat("a.", kDepth) + "a = 1",
      "[" + Repeat("a.", kDepth) + "a]",
      "[" + Repeat("[", kDepth) + "a" + Repeat("]", kDepth),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 8));
    WriteRaw(text);
    ProfileStore store(file());
    const auto damage = store.Damage();
    ASSERT_TRUE(damage.has_value());
    // Refused where the nesting starts, long before it gets deep.
    EXPECT_EQ(damage->line, 1U);
    EXPECT_LE(damage->column, 8U);
    EXPECT_THROW(store.Write("S", "x", "1"), automation::ComError);
    EXPECT_EQ(ReadRaw(), text);
  }
}

TEST_F(ProfileStoreDamage, HeaderThatOpensWithoutAKeyReadsAsDamaged) {
  // toml++ 3.3 asserts on these (and runs on undefined with NDEBUG); found
  // by fuzzing the loader.
  for (const std::string text : {"[=]", "[[[a]]]", "[#]", "[\xc3\xa4]", "[S]\nx = '1'\n[ .a]",
                                 "[[\n", "[\r]", "[ \n", "[[ =]", "[ [a]]"}) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    const auto damage = ProfileStore(file()).Damage();
    ASSERT_TRUE(damage.has_value());
  }
  // Headers that only look odd still read.
  for (const std::string text :
       {"[ S ]\nx = '1'", "[[A]]\n[\"[q]\"]\nx = '1'", "[ 'a.b' ]\nx = '1'", "[-_9]\nx = '1'"}) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    const auto damage = ProfileStore(file()).Damage();
    EXPECT_TRUE(!damage.has_value() || damage->message.find("[section] name") == std::string::npos)
        << damage->Describe();
  }
}

TEST_F(ProfileStoreDamage, BareKeyThatIsNotAsciiReadsAsDamaged) {
  // toml++ 3.3 reaches code it marks unreachable on these (undefined
  // behaviour, caught by UBSan); found by fuzzing the loader.
  for (const std::string text : {"Z\xc3\xbc = 1", "[aZ\xc3\xbc]", "[S]\nZ\xc3\xbcrich = '1'",
                                 "[S]\nx = \"1\"\n\xc2\xa0y = \"2\""}) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    const auto damage = ProfileStore(file()).Damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_NE(damage->message.find("not ASCII"), std::string::npos) << damage->message;
  }
  // Inside quotes and comments such text is the user's to have.
  WriteRaw("[\"Z\xc3\xbcrich\"] # Z\xc3\xbcrich\n\"Z\xc3\xbc\" = 'Z\xc3\xbcrich'\n");
  EXPECT_EQ(ProfileStore(file()).Read("Z\xc3\xbcrich", "Z\xc3\xbc"), "Z\xc3\xbcrich");
}

// a = "\ü" and its multi-line kin: toml++ 3.3 asks its whitespace table
// about the character after the backslash and reaches code it marks
// unreachable (undefined behaviour, caught by UBSan); found by fuzzing the
// loader. Every escape TOML does not have is damage, told where it starts.
TEST_F(ProfileStoreDamage, EscapeBeforeALetterThatIsNotAsciiReachedUndefinedBehaviour) {
  const DamageCase damaged[] = {
      {"the fuzzer's input", "[S]\na = \"\\\xc3\xbc\"\n", 2, 6, "an escape TOML does not have"},
      {"in a multi-line string", "[S]\na = \"\"\"\\\xc3\xbc\"\"\"\n", 2, 8,
       "an escape TOML does not have"},
      {"after text", "[S]\na = \"\"\"x\xc3\xbc\\\xc3\xa9\"\"\"\n", 2, 10,
       "an escape TOML does not have"},
      {"a letter TOML has no escape for", "[S]\na = \"C:\\temp\\qx\"\n", 2, 13,
       "an escape TOML does not have"},
      {"a backslash ending a one-line string's line", "[S]\na = \"x\\\n", 2, 7,
       "an escape TOML does not have"},
      {"not ASCII after a line-ending backslash", "[S]\na = \"\"\"\\\n\xc3\xbc\"\"\"\n", 2, 8,
       "not ASCII"},
      {"not ASCII after blanks and lines", "[S]\na = \"\"\"x\\  \r\n\n\t\xc3\xbc\"\"\"\n", 2, 9,
       "not ASCII"},
      {"not ASCII after a blank, no line end", "[S]\na = \"\"\"\\ \xc3\xbc\"\"\"\n", 2, 8,
       "not ASCII"},
  };
  for (const DamageCase& row : damaged) {
    SCOPED_TRACE(row.name);
    WriteRaw(row.text);
    const auto damage = ProfileStore(file()).Damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->path, file());
    EXPECT_EQ(damage->line, row.line);
    EXPECT_EQ(damage->column, row.column);
    EXPECT_NE(damage->message.find(row.message), std::string::npos) << damage->message;
  }
  // The escapes TOML has, and text that is not ASCII beside them, still read.
  WriteRaw(
      "[S]\n"
      "a = \"\\b\\t\\n\\f\\r\\\"\\\\\\u00fc\\U0001F52D\xc3\xbc\"\n"
      "b = \"\"\"\xc3\xbc\\\n   x\\\"\xc3\xa9\"\"\"\n"
      "c = '\\\xc3\xbc'\n"
      "d = '''\\\xc3\xbc'''\n");
  const ProfileStore store(file());
  EXPECT_EQ(store.Damage(), std::nullopt);
  EXPECT_EQ(store.Read("S", "a"), "\b\t\n\f\r\"\\\xc3\xbc\xf0\x9f\x94\xad\xc3\xbc");
  EXPECT_EQ(store.Read("S", "b"), "\xc3\xbcx\"\xc3\xa9");
  EXPECT_EQ(store.Read("S", "c"), "\\\xc3\xbc");
  EXPECT_EQ(store.Read("S", "d"), "\\\xc3\xbc");
}

TEST_F(ProfileStoreDamage, DamagedProfileIsNotOverwritten) {
  // A typo in a hand-edited file: the driver's creation registers itself
  // and the server stores its UniqueID, and neither may replace the user's
  // settings with defaults.
  const std::string typo =
      "[\"Telescope/Torvik.Telescope/Settings\"]\n"
      "\"IP Address\" = \"192.168.0.10\"\n"
      "GuideRate = \"3\n";
  WriteRaw(typo);
  Profile profile{ProfileStore(file())};
  profile.SetDeviceType("Telescope");
  EXPECT_NO_THROW(profile.Register("Torvik.Telescope", "Torvik Mount"));
  EXPECT_THROW(profile.WriteValue("Torvik.Telescope", "IP Address", "169.254.1.1", "Settings"),
               automation::ComError);
  EXPECT_THROW(profile.GetOrCreateValue(
                   "Torvik.Telescope", "Alpaca UniqueID", [] { return "x"; }, "Settings"),
               automation::ComError);
  EXPECT_THROW(ProfileStore(file()).Remove(std::string(kSettings), "IP Address"),
               automation::ComError);
  EXPECT_EQ(ReadRaw(), typo);
  EXPECT_EQ(FilesIn(dir_), (std::set<std::string>{"profile.toml", "profile.toml.lock"}));

  const auto damage = profile.Damage();
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(damage->Describe(), "the profile " + file().string() +
                                    " is damaged at line 3, column 15: " + damage->message);
  // Told once, however often the driver reads its settings.
  for (int i = 0; i < 5; ++i) profile.GetValue("Torvik.Telescope", "IP Address", "Settings");
  ASSERT_EQ(log_.size(), 1U);
  EXPECT_NE(log_.front().find(damage->Describe()), std::string::npos) << log_.front();

  // Mended by hand, the file is the store's again.
  const std::string mended =
      "[\"Telescope/Torvik.Telescope/Settings\"]\n"
      "\"IP Address\" = \"192.168.0.10\"\n"
      "GuideRate = \"3\"\n";
  WriteRaw(mended);
  EXPECT_EQ(profile.Damage(), std::nullopt);
  profile.WriteValue("Torvik.Telescope", "GuideRate", "2", "Settings");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "IP Address", "Settings"), "192.168.0.10");
  EXPECT_EQ(profile.GetValue("Torvik.Telescope", "GuideRate", "Settings"), "2");
  // And damaged again, it is told again.
  WriteRaw(typo);
  EXPECT_TRUE(profile.Damage().has_value());
  EXPECT_EQ(log_.size(), 2U);
}

TEST_F(ProfileStoreDamage, UnreadableProfileIsNotOverwritten) {
  // A folder where the file should be: the write would fail anyway, but
  // it must say why before it tries.
  fs::create_directories(file());
  const auto folder = ProfileStore(file()).Damage();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->line, std::nullopt);
  EXPECT_NE(folder->Describe().find("is a folder"), std::string::npos) << folder->Describe();
  EXPECT_THROW(ProfileStore(file()).Write("S", "x", "2"), automation::ComError);
  fs::remove(file());

  if (::geteuid() == 0) return;  // root reads through permission bits
  ProfileStore store(file());
  store.Write("S", "x", "1");
  fs::permissions(file(), fs::perms::none);
  const auto damage = store.Damage();
  ASSERT_TRUE(damage.has_value());
  EXPECT_EQ(damage->line, std::nullopt);
  EXPECT_THROW(store.Write("S", "x", "2"), automation::ComError);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.Read("S", "x"), "1");
}

using ProfileStoreLeftovers = ProfileStoreTest;

TEST_F(ProfileStoreLeftovers, TemporaryFilesOfAKilledWriterAreRemovedAtTheNextStart) {
  // The profile and its lock file as earlier writers left them; this
  // process has not used the store on them yet.
  WriteRaw("[S]\nx = \"1\"\n");
  std::ofstream(file().string() + ".lock");
  // What a writer killed between making its file and renaming it leaves,
  // beside files that only look alike and are the user's.
  const std::vector<std::string> leftovers = {"profile.toml.partial-Ab3xYz",
                                              "profile.toml.partial-000000"};
  const std::vector<std::string> kept = {"profile.toml.backup", "profile.toml.partial-toolong",
                                         "profile.toml.partial-", "other.toml.partial-Ab3xYz"};
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << "# Torvik profile store";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "mine";
  fs::create_directory(dir_ / "profile.toml.partial-dir123");

  // A new process's first read tidies up, before any write.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool read = ProfileStore(file()).Read("S", "x") == std::optional<std::string>("1");
    ::_exit(read ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> expected = {"profile.toml", "profile.toml.lock",
                                    "profile.toml.partial-dir123"};
  expected.insert(kept.begin(), kept.end());
  EXPECT_EQ(FilesIn(dir_), expected);
}

TEST_F(ProfileStoreLeftovers, FilesOfAWriterAtWorkAreLeftAlone) {
  ProfileStore(file()).Write("S", "x", "1");
  const fs::path in_progress = dir_ / "profile.toml.partial-Wr1t3r";
  std::ofstream(in_progress) << "# Torvik profile store";
  // Another process holds the lock: its temporary file is not left over.
  std::array<int, 2> locked{};
  std::array<int, 2> release{};
  ASSERT_EQ(::pipe(locked.data()), 0);
  ASSERT_EQ(::pipe(release.data()), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open((file().string() + ".lock").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char byte = 'x';
    if (::write(locked[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  EXPECT_EQ(ProfileStore(file()).Read("S", "x"), "1");
  EXPECT_TRUE(fs::exists(in_progress));
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);

  // Once that writer is gone, the next write takes its file away.
  ProfileStore(file()).Write("S", "y", "2");
  EXPECT_FALSE(fs::exists(in_progress));
  EXPECT_EQ(ProfileStore(file()).Read("S", "x"), "1");
}

using ProfileStoreGetOrCreate = ProfileStoreTest;

TEST_F(ProfileStoreGetOrCreate, ProcessesStartedTogetherAgreeOnOneValue) {
  constexpr int kProcesses = 6;
  std::array<int, 2> start{};
  std::array<int, 2> answers{};
  ASSERT_EQ(::pipe(start.data()), 0);
  ASSERT_EQ(::pipe(answers.data()), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // All wait for one signal to go, so they reach the new file together.
      char byte = 0;
      if (::read(start[0], &byte, 1) != 1) ::_exit(1);
      std::string value;
      try {
        value = ProfileStore(file()).GetOrCreateValue(
            kSettings, "Alpaca UniqueID", [p] { return "made-by-" + std::to_string(p); });
      } catch (...) {
        ::_exit(1);
      }
      value.resize(16, ' ');
      ::_exit(::write(answers[1], value.data(), value.size()) == 16 ? 0 : 1);
    }
    children.push_back(pid);
  }
  fs::create_directories(dir_);
  const std::string go(kProcesses, 'g');
  ASSERT_EQ(::write(start[1], go.data(), go.size()), kProcesses);
  std::set<std::string> seen;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string value(16, '\0');
    ASSERT_EQ(::read(answers[0], value.data(), value.size()), 16);
    seen.insert(value);
  }
  for (int fd : {start[0], start[1], answers[0], answers[1]}) ::close(fd);
  ASSERT_EQ(seen.size(), 1U);
  std::string stored = *seen.begin();
  stored.erase(stored.find_last_not_of(' ') + 1);
  EXPECT_EQ(ProfileStore(file()).Read(kSettings, "Alpaca UniqueID"), stored);
}

TEST_F(ProfileStoreGetOrCreate, EmptyValueIsReplacedAndAStoredOneKept) {
  ProfileStore store(file());
  store.Write(kSettings, "Alpaca UniqueID", "");
  int made = 0;
  const auto make = [&made] {
    ++made;
    return std::string("new");
  };
  EXPECT_EQ(store.GetOrCreateValue(kSettings, "Alpaca UniqueID", make), "new");
  const std::string before = ReadRaw();
  EXPECT_EQ(store.GetOrCreateValue(kSettings, "Alpaca UniqueID", make), "new");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ReadRaw(), before);
}

}  // namespace
}  // namespace torvik::platform
