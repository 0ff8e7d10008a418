/*
 * Writes trace lines to memory and to a scrambled log file, and reads such files back. DebugLog
 * builds a line, puts it at the front of the mount's TraceList and hands a second copy to
 * AppendRecord, which scrambles it, rotates the file when it is full and appends. A file failure
 * comes back as text instead of an exception, so that DebugLog can report it once and carry on.
 * DecodeLog reverses the path: it orders the rotated files, strips each record's quotes and undoes
 * Base64 and XOR with the same key.
 */
#include "diag/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "automation/com_error.hpp"
#include "diag/switches.hpp"
#include "platform/apartment.hpp"
#include "platform/log.hpp"
#include "torvik/version.hpp"

namespace torvik::diag {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An unusable key is replaced by the default without a report, so what the log was written with
// may differ from the setting. The result may point into switches and must not outlive a change of
// its key.
std::string_view KeyInUse(const Switches& switches) {
  const std::string& key = switches.g_ScramblerKey;
  return IsValidScramblerKey(key) ? std::string_view(key) : kDefaultScramblerKey;
}

// The general date form of the invariant locale: short date, a blank, long time.
std::string NowText() {
  const auto wall = platform::Apartment::Current().clock().WallNow();
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string ValueText(const automation::Variant& value) {
  try {
    return value.ToString();
  } catch (const automation::ComError&) {
    return {};  // Null or an object: nothing a trace line could show
  }
}

// The value comes last, so a TAB inside it cannot shift the fields before it.
std::string BuildLine(std::string_view source, std::string_view event, const std::string& value) {
  std::string line = NowText();
  line += '\t';
  line += source;
  line += '\t';
  line += event;
  line += '\t';
  line += value;
  return line;
}

std::filesystem::path LogFilePath(const Switches& switches) {
  return switches.g_LogFilePath.empty() ? DefaultLogFilePath() : switches.g_LogFilePath;
}

// Makes room for a record the file could not take within its limit: the
// file and its rotated predecessors move one number up, and what falls
// beyond the count kept (or was left by a larger count before) goes.
std::optional<std::string> RotateLogFile(const std::filesystem::path& path, int kept) {
  std::error_code ec;
  // With 3 kept, this removes FILE.4, FILE.5 and so on up to the first number that does not exist.
  // FILE.3 is left for the rename below to replace. A missing file is no error to remove, so ec is
  // set only by a real failure.
  for (int n = std::max(kept, 0) + 1; std::filesystem::remove(RotatedLogFile(path, n), ec); ++n) {
  }
  if (ec) return "rotating it failed: " + ec.message();
  // With none kept, the loop above has already started at FILE.1, and the full file itself is
  // dropped instead of renamed.
  if (kept <= 0) {
    std::filesystem::remove(path, ec);
    return ec ? std::optional<std::string>("rotating it failed: " + ec.message()) : std::nullopt;
  }
  // Goes from the highest number down so that each target is already moved or may be lost: FILE.2
  // becomes FILE.3, then FILE.1 becomes FILE.2. Upward, FILE.1 would overwrite FILE.2 before that
  // had moved.
  for (int n = kept - 1; n >= 1; --n) {
    const std::filesystem::path from = RotatedLogFile(path, n);
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, RotatedLogFile(path, n + 1), ec);
    if (ec) return "rotating it failed: " + ec.message();
  }
  std::filesystem::rename(path, RotatedLogFile(path, 1), ec);
  if (ec) return "rotating it failed: " + ec.message();
  return std::nullopt;
}

// Appends one record, rotating the file first when the record would take
// it past its limit, so that a file holds at most its limit (or a single
// record larger than that); the reason it could not, if it could not.
std::optional<std::string> AppendRecord(Switches& switches, const std::filesystem::path& path,
                                        const std::string& line) {
  std::error_code ec;
  // An error here is not looked at, since a directory that is still missing makes fopen fail below
  // with its reason.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Base64 contains neither quotes nor line ends, so the quotes and the CR LF mark out the record
  // whatever the line holds.
  const std::string record = "\"" + ScrambleText(line, KeyInUse(switches)) + "\"\r\n";
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // For a limit of 10485760 bytes, a file of 10485700 and a record of 100 make 10485800 and
  // rotate; reaching the limit exactly does not. A missing file sets ec and an empty one has size
  // 0, so neither is rotated, even for an oversized record.
  if (!ec && size > 0 && size + record.size() > switches.log_file_limit_bytes) {
    if (auto failure = RotateLogFile(path, switches.log_files_kept)) return failure;
  }
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    return std::string(std::strerror(errno));
  }
  const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
  // Saved at once, because fclose may change errno.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  // Closing flushes the buffered bytes, so a full disk may show only there; both steps must
  // succeed for the record to count as written.
  if (!written || !closed) return std::string(std::strerror(written ? errno : write_errno));
  return std::nullopt;
}

}  // namespace

TraceList& TraceList::Instance() {
  return DefaultDiagnostics().trace;
}

bool TraceList::loaded() const {
  return loaded_;
}

std::vector<std::string> TraceList::Lines() const {
  return {lines_.begin(), lines_.end()};
}

// The observer stays set. With loaded_ cleared, the next traced line writes the version line
// again.
void TraceList::Unload() {
  loaded_ = false;
  lines_.clear();
}

// The observer is called after the list is trimmed, and gets a reference to the stored line that
// holds only until the list changes.
void TraceList::Insert(std::string line) {
  lines_.push_front(std::move(line));
  if (lines_.size() > kTraceListLimit) lines_.pop_back();
  if (observer_) observer_(lines_.front());
}

void Notice(Diagnostics& diag, std::string_view source, const std::string& text) {
  if (diag.notices) diag.notices(text);
  // Does nothing while the trace is off, which is why the sink is called separately and first.
  DebugLog(diag, source, "notice", automation::Variant(text));
}

void DebugLog(Diagnostics& diag, std::string_view source, std::string_view event,
              const automation::Variant& value) {
  Switches& switches = diag.switches;
  if (!switches.g_DebugOn) return;
  const std::string value_text = ValueText(value);
  const std::string line = BuildLine(source, event, value_text);
  TraceList& list = diag.trace;
  if (!list.loaded_) {
    // Loading the trace window writes its version line first, to the list
    // and to the file, so the causing line lands after it in both.
    list.loaded_ = true;
    // This call comes back into DebugLog. As loaded_ is already true it goes straight on to
    // insert; set afterwards, the flag would let the calls nest without end.
    DebugLog(diag, "DriverVersion", kVersionText, automation::Variant());
  }
  list.Insert(line);
  // The file's copy reads the clock again, as it is written a moment later.
  const std::filesystem::path path = LogFilePath(switches);
  const std::optional<std::string> failure =
      AppendRecord(switches, path, BuildLine(source, event, value_text));
  if (!failure) {
    // Forgetting the failure once a write succeeds lets a later one on the same path be reported
    // anew.
    if (switches.failed_log_file == path) switches.failed_log_file.reset();
    return;
  }
  // A debug switch must never stop the mount: the failure is told once, in
  // the list and the process's log, and the trace goes on in the list.
  if (switches.failed_log_file == path) return;
  switches.failed_log_file = path;
  const std::string report = "trace log file " + path.string() + " cannot be written (" + *failure +
                             "); the trace goes on in memory only";
  // Goes directly into the list, as DebugLog would try the failing file again.
  list.Insert(BuildLine("DebugLog", "log file failed", report));
  platform::LogLine(report);
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]) << 16 |
                                              static_cast<unsigned char>(data[i + 1]) << 8 |
                                              static_cast<unsigned char>(data[i + 2]));
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += kBase64Alphabet[n & 63];
  }
  // One or two bytes may be left over. The single byte "A" (0x41) makes n = 0x410000, whose top
  // two groups of six bits are both 16, so the result is "QQ==".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    throw std::invalid_argument("Base64 text of a length not a multiple of 4");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::uint32_t v = 0;
      // Padding counts only in the last two places of the last group. Once one is seen, padding is
      // no longer 0 and a letter after it is refused, so "QQ=A" throws. A padded place adds six
      // zero bits, which keeps the real bytes at the top of n.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++padding;
      } else if (const auto pos = kBase64Alphabet.find(c);
                 pos != std::string_view::npos && padding == 0) {
        v = static_cast<std::uint32_t>(pos);
      } else {
        throw std::invalid_argument("not Base64");
      }
      n = n << 6 | v;
    }
    out += static_cast<char>(n >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Counting from 1 means the first character uses key[1] and the eighth uses key[0]; UnscrambleText
// must count the same way. The key needs at least 8 characters, as the index is not checked.
std::string ScrambleText(std::string_view text, std::string_view key) {
  std::string scrambled(text);
  for (std::size_t i = 1; i <= scrambled.size(); ++i) {
    scrambled[i - 1] = static_cast<char>(scrambled[i - 1] ^ key[i % 8]);
  }
  return Base64Encode(scrambled);
}

std::string ScrambleText(const Diagnostics& diag, std::string_view text) {
  return ScrambleText(text, KeyInUse(diag.switches));
}

std::string UnscrambleText(std::string_view encoded, std::string_view key) {
  std::string text = Base64Decode(encoded);
  // XOR is its own inverse.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    text[i - 1] = static_cast<char>(text[i - 1] ^ key[i % 8]);
  }
  return text;
}

std::vector<std::string> DecodeLogFile(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<std::string> lines;
  std::string record;
  while (std::getline(in, record)) {
    if (!record.empty() && record.back() == '\r') record.pop_back();
    // One malformed record, a blank line included, throws and gives up the lines already decoded
    // from this file.
    if (record.size() < 2 || record.front() != '"' || record.back() != '"') {
      throw std::runtime_error("not a log record: " + record.substr(0, 40));
    }
    lines.push_back(UnscrambleText(std::string_view(record).substr(1, record.size() - 2), key));
  }
  return lines;
}

// The number is added to the whole name, so torvik.debug becomes torvik.debug.1 and keeps its
// extension.
std::filesystem::path RotatedLogFile(const std::filesystem::path& file, int n) {
  return std::filesystem::path(file.string() + "." + std::to_string(n));
}

std::vector<std::filesystem::path> LogFileSeries(const std::filesystem::path& file) {
  std::error_code ec;
  std::vector<std::filesystem::path> series;
  // Counting ends at the first missing number. FILE.1 and FILE.2 are found newest first, and the
  // reversal makes the series FILE.2, FILE.1, FILE.
  for (int n = 1; std::filesystem::exists(RotatedLogFile(file, n), ec); ++n) {
    series.push_back(RotatedLogFile(file, n));
  }
  std::reverse(series.begin(), series.end());
  if (std::filesystem::exists(file, ec)) series.push_back(file);
  return series;
}

std::vector<std::string> DecodeLog(const std::filesystem::path& file, std::string_view key) {
  const std::vector<std::filesystem::path> series = LogFileSeries(file);
  if (series.empty()) return DecodeLogFile(file, key);  // to say it cannot be read
  std::vector<std::string> lines;
  for (const std::filesystem::path& part : series) {
    std::vector<std::string> more = DecodeLogFile(part, key);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return lines;
}

std::filesystem::path DefaultLogFilePath() {
  // A relative XDG_STATE_HOME is ignored, as it would make the log's place depend on the working
  // directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return std::filesystem::path(state) / "torvik" / "torvik.debug";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "torvik" / "torvik.debug";
  }
  return std::filesystem::temp_directory_path() / "torvik" / "torvik.debug";
}

}  // namespace torvik::diag
