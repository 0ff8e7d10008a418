// The profile store: one human-readable TOML file per user holding every
// registered driver's values, section by section ("Telescope/Torvik.Telescope",
// "Telescope/Torvik.Telescope/Settings"), each value a string.
//
// Writes replace the file atomically (temporary file, flush, rename) under
// an exclusive lock on a companion lock file, so two processes writing at
// once both land, and a crash leaves the old file or the new one, never a
// torn one. The temporary files a killed writer leaves behind are removed
// by the next process that holds the lock.
//
// A damaged or unreadable file never takes anything down: reads count it
// as empty and log it once. Nor is it ever overwritten: a hand-edited file
// with a typo still holds the user's settings, so every write is refused
// with an error that says where the file stops reading, until the user has
// mended or removed it. Damage() tells the same to whoever shows it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::platform {

// Where and why a profile file does not read as a profile.
struct ProfileDamage {
  std::filesystem::path path;
  // 1-based, in characters; none when the file could not be read at all.
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
  std::string message;

  // "the profile FILE is damaged at line L, column C: MESSAGE"
  std::string Describe() const;
};

class ProfileStore {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;
  using Sections = std::map<std::string, Section, std::less<>>;

  // What a profile text holds: its sections, or where it is damaged (and
  // then no sections at all).
  struct Parsed {
    Sections sections;
    std::optional<ProfileDamage> damage;
  };

  explicit ProfileStore(std::filesystem::path file);

  // $TORVIK_PROFILE, else $XDG_CONFIG_HOME/torvik/profile.toml, else
  // ~/.config/torvik/profile.toml.
  static std::filesystem::path DefaultPath();
  // The file the platform's profile objects use: DefaultPath(), unless a
  // program's --profile option has pointed it elsewhere.
  static std::filesystem::path ActivePath();
  static void SetActivePath(std::filesystem::path file);

  // Reads a profile's text; `file` only names it in the damage report.
  static Parsed Parse(std::string_view text, const std::filesystem::path& file);
  // The text Save writes for these sections; Parse reads it back the same
  // for any sections that Parse gave.
  static std::string Format(const Sections& sections);

  const std::filesystem::path& path() const { return path_; }

  std::optional<std::string> Read(std::string_view section, std::string_view name) const;
  bool HasSection(std::string_view section) const;
  Sections ReadAll() const;
  // The file's damage as it is now; none for a good or missing file.
  std::optional<ProfileDamage> Damage() const;

  // Throws ComError (runtime error 75, path/file access error) when the
  // file is damaged or cannot be written; the old file is then left as it
  // was.
  void Write(std::string_view section, std::string_view name, std::string_view value);
  void Remove(std::string_view section, std::string_view name);
  // The stored value, or, when there is none or it is empty, the one
  // `make` gives, stored first. Reading and storing happen under one lock,
  // so processes that start together on a new profile all get the value
  // the first of them made. Throws like Write.
  std::string GetOrCreateValue(std::string_view section, std::string_view name,
                               const std::function<std::string()>& make);

 private:
  Parsed Load() const;
  // Runs `change` on the sections read under the lock and saves them when
  // it returns true.
  template <class Change>
  void Update(Change change);
  void Save(const Sections& sections) const;
  void RemoveLeftoverTemporaries() const;
  void RemoveLeftoversOnFirstUse() const;

  std::filesystem::path path_;
};

}  // namespace torvik::platform
