#include "platform/profile_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <toml.hpp>

#include "automation/com_error.hpp"
#include "platform/log.hpp"

namespace torvik::platform {
namespace {

using TomlValue = toml::basic_value<toml::discard_comments, std::map, std::vector>;

constexpr std::string_view kHeader =
    "# Torvik profile store: the settings of each registered driver.\n"
    "# Written by the drivers and their setup page; every value is a string.\n\n";

std::mutex g_active_mutex;
std::filesystem::path g_active_path;

[[noreturn]] void FailWrite(const std::filesystem::path& file, std::string_view what, int error) {
  // Visual Basic's run-time error 75, "Path/File access error".
  throw automation::RuntimeError(75, "Path/File access error: " + std::string(what) + " " +
                                         file.string() + ": " + std::strerror(error));
}

// Closes the descriptor and so releases the lock whatever way we leave.
struct FileLock {
  int fd = -1;
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
};

std::string TextOf(const TomlValue& value) {
  if (value.is_string()) return value.as_string().str;
  // A hand-edited number or flag still reads as the text it shows.
  std::string text = toml::format(value);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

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

ProfileStore::LoadOutcome ProfileStore::Load(Sections& sections, std::string* raw) const {
  sections.clear();
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return LoadOutcome::Missing;
    LogLine("profile " + path_.string() + " cannot be read; using no stored settings");
    return LoadOutcome::Damaged;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string content = buffer.str();
  if (raw != nullptr) *raw = content;
  try {
    std::istringstream stream(content);
    const TomlValue root =
        toml::parse<toml::discard_comments, std::map, std::vector>(stream, path_.string());
    for (const auto& [name, value] : root.as_table()) {
      if (!value.is_table()) continue;
      Section& section = sections[name];
      for (const auto& [key, item] : value.as_table()) section[key] = TextOf(item);
    }
    return LoadOutcome::Loaded;
  } catch (const std::exception& e) {
    sections.clear();
    std::string reason = e.what();
    reason = reason.substr(0, reason.find('\n'));
    LogLine("profile " + path_.string() + " is damaged (" + reason + "); using no stored settings");
    return LoadOutcome::Damaged;
  }
}

std::optional<std::string> ProfileStore::Read(std::string_view section,
                                              std::string_view name) const {
  Sections sections;
  Load(sections, nullptr);
  const auto s = sections.find(section);
  if (s == sections.end()) return std::nullopt;
  const auto v = s->second.find(name);
  if (v == s->second.end()) return std::nullopt;
  return v->second;
}

bool ProfileStore::HasSection(std::string_view section) const {
  Sections sections;
  Load(sections, nullptr);
  return sections.contains(section);
}

ProfileStore::Sections ProfileStore::ReadAll() const {
  Sections sections;
  Load(sections, nullptr);
  return sections;
}

void ProfileStore::Write(std::string_view section, std::string_view name, std::string_view value) {
  Update([&](Sections& sections) {
    sections[std::string(section)][std::string(name)] = std::string(value);
  });
}

void ProfileStore::Remove(std::string_view section, std::string_view name) {
  Update([&](Sections& sections) {
    if (auto s = sections.find(section); s != sections.end()) {
      if (auto v = s->second.find(name); v != s->second.end()) s->second.erase(v);
    }
  });
}

template <class Change>
void ProfileStore::Update(Change change) {
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);

  // The lock lives in its own file: the profile itself is replaced by
  // rename, and a lock on a replaced file would guard nothing.
  const std::filesystem::path lock_path = path_.string() + ".lock";
  FileLock lock;
  lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0) FailWrite(lock_path, "cannot open", errno);
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) FailWrite(lock_path, "cannot lock", errno);
  }

  // Read again under the lock, so that another writer's values survive.
  Sections sections;
  std::string raw;
  if (Load(sections, &raw) == LoadOutcome::Damaged && !raw.empty()) {
    std::filesystem::path backup = path_.string() + ".damaged";
    for (int n = 1; std::filesystem::exists(backup, ec); ++n) {
      backup = path_.string() + ".damaged." + std::to_string(n);
    }
    std::ofstream(backup, std::ios::binary) << raw;
    LogLine("kept the damaged profile as " + backup.string());
  }
  change(sections);
  Save(sections);
}

void ProfileStore::Save(const Sections& sections) const {
  TomlValue root(TomlValue::table_type{});
  for (const auto& [name, section] : sections) {
    TomlValue table(TomlValue::table_type{});
    for (const auto& [key, value] : section) table.as_table()[key] = value;
    root.as_table()[name] = std::move(table);
  }
  // A width of 0 keeps every section a [table] of its own, one value a line.
  const std::string text = std::string(kHeader) + toml::format(root, 0);

  std::string temp = path_.string() + ".XXXXXX";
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
