#include "platform/profile_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "automation/com_error.hpp"
#include "platform/log.hpp"

namespace torvik::platform {
namespace {

constexpr std::string_view kHeader =
    "# Torvik profile store: the settings of each registered driver.\n"
    "# Written by the drivers and their setup page; every value is a string.\n\n";

// A profile holds a few dozen short values; anything much larger is not one
// of ours, and reading it whole on every value read would hurt.
constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;
// Temporary files carry a tag of their own, so that tidying up after a
// killed writer can never take a file the user made (profile.toml.backup).
constexpr std::string_view kTemporaryTag = ".partial-";
constexpr std::size_t kTemporaryRandomLength = 6;  // mkstemp's XXXXXX

std::mutex g_active_mutex;
std::filesystem::path g_active_path;

// What has been logged about each file, so that a damaged profile is
// reported once rather than on every value a driver reads.
std::mutex g_reported_mutex;
std::map<std::string, std::string, std::less<>> g_reported_damage;
std::set<std::string, std::less<>> g_tidied_paths;

[[noreturn]] void FailWrite(const std::filesystem::path& file, std::string_view what, int error) {
  // Visual Basic's run-time error 75, "Path/File access error".
  throw automation::RuntimeError(75, "Path/File access error: " + std::string(what) + " " +
                                         file.string() + ": " + std::strerror(error));
}

[[noreturn]] void RefuseWrite(const ProfileDamage& damage) {
  throw automation::RuntimeError(75, "Path/File access error: " + damage.Describe() +
                                         "; nothing is written to it until it is mended or "
                                         "removed");
}

// Closes the descriptor and so releases the lock whatever way we leave.
struct FileLock {
  int fd = -1;
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
};

std::filesystem::path LockPathOf(const std::filesystem::path& file) {
  // The lock lives in its own file: the profile itself is replaced by
  // rename, and a lock on a replaced file would guard nothing.
  return file.string() + ".lock";
}

ProfileDamage DamageAt(const std::filesystem::path& file, std::size_t line, std::size_t column,
                       std::string message) {
  return ProfileDamage{file, line, column, std::move(message)};
}

bool IsBareKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// What a person may type bare as a value: true, false, inf, nan, or a
// number (decimal with '_', '.', an exponent; 0x, 0o, 0b). A '-' after the
// first character only follows an exponent, which leaves dates out.
bool IsBareNumberOrFlag(std::string_view token) {
  for (const std::string_view word :
       {"true", "false", "inf", "+inf", "-inf", "nan", "+nan", "-nan"}) {
    if (token == word) return true;
  }
  if (token.empty()) return false;
  for (std::size_t n = 0; n < token.size(); ++n) {
    const char c = token[n];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool sign =
        (c == '+' || c == '-') && (n == 0 || token[n - 1] == 'e' || token[n - 1] == 'E');
    if (!digit && !sign && c != '_' && c != '.' && c != 'x' && c != 'o') return false;
  }
  return true;
}

// Finds, before toml++ sees the text, whatever a profile never holds and
// the parser must not be given. A profile is [sections] of single values;
// the nesting TOML has beyond that (dotted names, arrays, inline tables,
// arrays of tables) would be lost by the next rewrite, so it is damage
// anyway, and refusing it here keeps the parser out of the code where
// toml++ 3.3 recurses without bound (a header of 20,000 dotted keys
// overflows the stack), asserts ("x = [0,}]") or runs on undefined
// behaviour. Two more of its faults are kept out the same way:
// - a [header] whose name starts with anything but a key ("[=]", "[#]"),
//   which it takes for granted;
// - a character that is not ASCII outside strings and comments, where TOML
//   has none: in a bare key it reaches code it marks unreachable.
// Strings and comments are skipped as TOML reads them; for a file that is
// valid TOML this scan and the parser agree on where they are.
std::optional<ProfileDamage> FindWhatTheParserMustNotSee(std::string_view text,
                                                         const std::filesystem::path& file) {
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t i = 0;
  // Steps over one byte, keeping the position in characters as toml++ does.
  const auto advance = [&] {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 0;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
    ++i;
  };
  const auto starts_with = [&](std::string_view what) { return text.substr(i).starts_with(what); };
  // An escape is a backslash and what follows it; a basic string has only
  // TOML's few, and a multi-line one the line-ending backslash besides.
  // toml++ asks its whitespace table about the character after a backslash
  // in a multi-line string, and about the first one after a line-ending
  // backslash; for most characters that are not ASCII (a u with umlaut
  // among them) that table reaches code it marks unreachable. Such an
  // escape is damage here, and so is a character that is not ASCII right
  // after a line-ending backslash, which no profile the store writes holds.
  const auto check_escape = [&](bool multi_line) -> std::optional<ProfileDamage> {
    const std::size_t e_line = line;
    const std::size_t e_column = column + 1;
    const auto damage = [&](std::string message) {
      return DamageAt(file, e_line, e_column, std::move(message));
    };
    advance();                                  // the backslash
    if (i == text.size()) return std::nullopt;  // the parser finds the string cut off
    const char next = text[i];
    if (std::string_view("btnfr\"\\uU").find(next) != std::string_view::npos) {
      advance();
      return std::nullopt;
    }
    const bool line_end = next == ' ' || next == '\t' || next == '\n' || next == '\r';
    if (!multi_line || !line_end) {
      return damage("an escape TOML does not have; a backslash in quoted text is written \\\\");
    }
    while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) {
      advance();
    }
    if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) {
      return damage("a line-ending backslash followed by a character that is not ASCII");
    }
    return std::nullopt;
  };
  // Skips a string that starts at i; single-line strings end at a line end
  // at the latest, so a malformed one cannot hide the rest of the file.
  const auto skip_string = [&]() -> std::optional<ProfileDamage> {
    const char quote = text[i];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? "\"\"\"" : "'''";
    if (starts_with(triple)) {
      for (int n = 0; n < 3; ++n) advance();
      while (i < text.size() && !starts_with(triple)) {
        if (escapes && text[i] == '\\') {
          if (auto damage = check_escape(true)) return damage;
          continue;
        }
        advance();
      }
      // A closing run may hold up to two quotes of the content before it.
      for (int n = 0; n < 5 && i < text.size() && text[i] == quote; ++n) advance();
      return std::nullopt;
    }
    advance();
    while (i < text.size() && text[i] != quote && text[i] != '\n') {
      if (escapes && text[i] == '\\') {
        if (auto damage = check_escape(false)) return damage;
        continue;
      }
      advance();
    }
    if (i < text.size() && text[i] == quote) advance();
    return std::nullopt;
  };

  enum class Place { LineStart, Header, Key, Value, AfterValue };
  Place place = Place::LineStart;
  bool header_wants_name = false;  // nothing but "[" and blanks of the header yet
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      if (place == Place::LineStart) place = Place::Key;
      header_wants_name = false;
      if (auto damage = skip_string()) return damage;
      continue;
    }
    const std::size_t c_line = line;
    const std::size_t c_column = column + 1;
    const auto damage = [&](std::string message) {
      return DamageAt(file, c_line, c_column, std::move(message));
    };
    advance();
    if (c == '\n') {
      if (header_wants_name) return damage("a [section] without a name");
      place = Place::LineStart;
      continue;
    }
    if (c == '#') {
      if (header_wants_name) return damage("a [section] without a name");
      while (i < text.size() && text[i] != '\n') advance();
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      return damage("a character that is not ASCII outside quotes");
    }
    if (c == ' ' || c == '\t') continue;
    switch (place) {
      case Place::LineStart:
        place = c == '[' ? Place::Header : Place::Key;
        header_wants_name = c == '[';
        if (c == '.') return damage("a dotted key, which nests a table inside its section");
        break;
      case Place::Header:
        if (header_wants_name && c == '[') {
          return damage("an array of tables; a profile holds [sections] of single values");
        }
        if (header_wants_name && !IsBareKeyCharacter(c) && c != ']' && c != '\r') {
          return damage("a [section] name must start with a letter, a digit, '_', '-' or a quote");
        }
        if (header_wants_name && c == '\r') return damage("a [section] without a name");
        header_wants_name = false;
        if (c == '.') return damage("a dotted [section] name, which nests sections");
        break;
      case Place::Key:
        if (c == '.') return damage("a dotted key, which nests a table inside its section");
        if (c == '=') place = Place::Value;
        break;
      case Place::Value: {
        if (c == '[' || c == '{') {
          return damage("an array or inline table; a profile holds single values");
        }
        // A bare value is a number or a flag a person typed. Dates are
        // kept from the parser (its time parser asserts on "1979-05-27T'7"),
        // as are words it would have to guess at.
        std::size_t end = i;
        while (end < text.size() &&
               std::string_view(" \t\r\n#").find(text[end]) == std::string_view::npos) {
          ++end;
        }
        const std::string_view token = text.substr(i - 1, end - (i - 1));
        if (!IsBareNumberOrFlag(token)) {
          return damage("a value that is neither quoted text, a number nor true or false");
        }
        while (i < end) advance();
        place = Place::AfterValue;
        break;
      }
      case Place::AfterValue:
        break;
    }
  }
  if (header_wants_name) return DamageAt(file, line, column + 1, "a [section] without a name");
  return std::nullopt;
}

std::string TextOf(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  // A hand-edited number, flag or date still reads as the text it shows.
  std::ostringstream out;
  node.visit([&](const auto& value) { out << value; });
  return out.str();
}

// What the store reads beyond a parsed file: sections of values, nothing
// else. Whatever else a file holds would be lost by the next rewrite, so it
// counts as damage.
std::optional<ProfileDamage> FindForeignShape(const toml::table& root,
                                              const std::filesystem::path& file) {
  const auto at = [&](const toml::node& node, std::string message) {
    const auto& begin = node.source().begin;
    return DamageAt(file, begin.line, begin.column, std::move(message));
  };
  for (const auto& [name, node] : root) {
    const auto* section = node.as_table();
    if (section == nullptr) {
      return at(node, "\"" + std::string(name.str()) + "\" is not a [section]");
    }
    for (const auto& [key, item] : *section) {
      if (item.is_table() || item.is_array()) {
        return at(item, "\"" + std::string(key.str()) + "\" nests inside its section: " +
                            "a profile holds only sections of single values");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ProfileDamage::Describe() const {
  std::string text = "the profile " + path.string() + " is damaged";
  if (line) {
    text += " at line " + std::to_string(*line);
    if (column) text += ", column " + std::to_string(*column);
  }
  return text + ": " + message;
}

ProfileStore::ProfileStore(std::filesystem::path file) : path_(std::move(file)) {}

std::filesystem::path ProfileStore::DefaultPath() {
  if (const char* env = std::getenv("TORVIK_PROFILE"); env != nullptr && *env != '\0') return env;
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "torvik" / "profile.toml";
}

void ProfileStore::SetActivePath(std::filesystem::path file) {
  std::lock_guard lock(g_active_mutex);
  g_active_path = std::move(file);
}

std::filesystem::path ProfileStore::ActivePath() {
  std::lock_guard lock(g_active_mutex);
  return g_active_path.empty() ? DefaultPath() : g_active_path;
}

ProfileStore::Parsed ProfileStore::Parse(std::string_view text, const std::filesystem::path& file) {
  Parsed parsed;
  if (text.size() > kMaxProfileBytes) {
    parsed.damage = ProfileDamage{
        file, std::nullopt, std::nullopt,
        "larger than " + std::to_string(kMaxProfileBytes >> 20) + " MiB, which no profile is"};
    return parsed;
  }
  if ((parsed.damage = FindWhatTheParserMustNotSee(text, file))) return parsed;
  const toml::parse_result result = toml::parse(text, file.string());
  if (!result) {
    const auto& error = result.error();
    parsed.damage = DamageAt(file, error.source().begin.line, error.source().begin.column,
                             std::string(error.description()));
    return parsed;
  }
  if ((parsed.damage = FindForeignShape(result.table(), file))) return parsed;
  for (const auto& [name, node] : result.table()) {
    Section& section = parsed.sections[std::string(name.str())];
    for (const auto& [key, item] : *node.as_table()) section[std::string(key.str())] = TextOf(item);
  }
  return parsed;
}

std::string ProfileStore::Format(const Sections& sections) {
  // Plain quoted strings with escapes, one value a line, every section a
  // [table] of its own: the layout the store has always written. Names are
  // quoted here rather than by toml++'s formatter, which writes a name with
  // a tab in it bare, so that it reads back without its trailing blanks.
  const auto quoted = [](std::string_view text) {
    std::ostringstream out;
    out << toml::toml_formatter(toml::value<std::string>(std::string(text)),
                                toml::format_flags::allow_unicode_strings);
    return out.str();
  };
  const auto name_of = [&](std::string_view name) {
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), IsBareKeyCharacter);
    return bare ? std::string(name) : quoted(name);
  };
  std::string text(kHeader);
  text += '\n';
  const char* separator = "";
  for (const auto& [name, section] : sections) {
    text += separator + ("[" + name_of(name) + "]");
    for (const auto& [key, value] : section) text += "\n" + name_of(key) + " = " + quoted(value);
    separator = "\n\n";
  }
  return text + "\n\n";
}

ProfileStore::Parsed ProfileStore::Load() const {
  RemoveLeftoversOnFirstUse();
  Parsed parsed;
  std::ifstream in(path_, std::ios::binary);
  std::error_code folder_ec;
  if (std::filesystem::is_directory(path_, folder_ec)) {
    parsed.damage = ProfileDamage{path_, std::nullopt, std::nullopt, "is a folder, not a file"};
  } else if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec) && !ec) {
      std::lock_guard lock(g_reported_mutex);
      g_reported_damage.erase(path_.string());
      return parsed;
    }
    parsed.damage =
        ProfileDamage{path_, std::nullopt, std::nullopt,
                      std::string("cannot be read: ") + std::strerror(errno != 0 ? errno : EIO)};
  } else {
    std::string content;
    char chunk[16384];
    // Read no further than the size limit lets a profile be.
    while (in && content.size() <= kMaxProfileBytes) {
      in.read(chunk, sizeof chunk);
      content.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    parsed = Parse(content, path_);
  }

  std::lock_guard lock(g_reported_mutex);
  if (!parsed.damage) {
    g_reported_damage.erase(path_.string());
    return parsed;
  }
  const std::string description = parsed.damage->Describe();
  auto& reported = g_reported_damage[path_.string()];
  if (reported != description) {
    reported = description;
    LogLine(description + "; using no stored settings and writing nothing to it");
  }
  return parsed;
}

std::optional<std::string> ProfileStore::Read(std::string_view section,
                                              std::string_view name) const {
  const Parsed parsed = Load();
  const auto s = parsed.sections.find(section);
  if (s == parsed.sections.end()) return std::nullopt;
  const auto v = s->second.find(name);
  if (v == s->second.end()) return std::nullopt;
  return v->second;
}

bool ProfileStore::HasSection(std::string_view section) const {
  return Load().sections.contains(section);
}

ProfileStore::Sections ProfileStore::ReadAll() const {
  return Load().sections;
}

std::optional<ProfileDamage> ProfileStore::Damage() const {
  return Load().damage;
}

void ProfileStore::Write(std::string_view section, std::string_view name, std::string_view value) {
  Update([&](Sections& sections) {
    sections[std::string(section)][std::string(name)] = std::string(value);
    return true;
  });
}

void ProfileStore::Remove(std::string_view section, std::string_view name) {
  Update([&](Sections& sections) {
    const auto s = sections.find(section);
    if (s == sections.end()) return false;
    const auto v = s->second.find(name);
    if (v == s->second.end()) return false;
    s->second.erase(v);
    return true;
  });
}

std::string ProfileStore::GetOrCreateValue(std::string_view section, std::string_view name,
                                           const std::function<std::string()>& make) {
  std::string value;
  Update([&](Sections& sections) {
    std::string& stored = sections[std::string(section)][std::string(name)];
    if (!stored.empty()) {
      value = stored;
      return false;
    }
    value = stored = make();
    return true;
  });
  return value;
}

template <class Change>
void ProfileStore::Update(Change change) {
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);

  const std::filesystem::path lock_path = LockPathOf(path_);
  FileLock lock;
  lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0) FailWrite(lock_path, "cannot open", errno);
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) FailWrite(lock_path, "cannot lock", errno);
  }
  RemoveLeftoverTemporaries();

  // Read again under the lock, so that another writer's values survive.
  Parsed parsed = Load();
  if (parsed.damage) RefuseWrite(*parsed.damage);
  if (change(parsed.sections)) Save(parsed.sections);
}

void ProfileStore::RemoveLeftoverTemporaries() const {
  // Only called under the lock. Every writer holds it from before it makes
  // its temporary file until it has renamed or removed it, so a temporary
  // file seen now belongs to a writer that was killed.
  const std::string prefix = path_.filename().string() + std::string(kTemporaryTag);
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kTemporaryRandomLength || !name.starts_with(prefix)) {
      continue;
    }
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    if (std::filesystem::remove(entry.path(), entry_ec)) {
      LogLine("removed " + entry.path().string() + ", left by a writer that was stopped");
    }
  }
}

void ProfileStore::RemoveLeftoversOnFirstUse() const {
  {
    std::lock_guard lock(g_reported_mutex);
    if (!g_tidied_paths.insert(path_.string()).second) return;
  }
  // No lock file, no writer ever ran here, so nothing can be left over.
  FileLock lock;
  lock.fd = ::open(LockPathOf(path_).c_str(), O_RDWR | O_CLOEXEC);
  if (lock.fd < 0) return;
  // A writer at work now tidies up itself once it is done.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return;
  RemoveLeftoverTemporaries();
}

void ProfileStore::Save(const Sections& sections) const {
  const std::string text = Format(sections);

  std::string temp = path_.string() + std::string(kTemporaryTag) + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) FailWrite(temp, "cannot create", errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      FailWrite(temp, "cannot write", error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes it the profile.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    FailWrite(temp, "cannot flush", error);
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    FailWrite(path_, "cannot replace", error);
  }
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace torvik::platform
