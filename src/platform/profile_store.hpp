// The profile store: one human-readable TOML file per user holding every
// registered driver's values, section by section ("Telescope/Torvik.Telescope",
// "Telescope/Torvik.Telescope/Settings"), each value a string.
//
// Writes replace the file atomically (temporary file, flush, rename) under
// an exclusive lock on a companion lock file, so two processes writing at
// once both land, and a crash leaves the old file or the new one, never a
// torn one. A damaged or unreadable file never takes anything down: reads
// count it as empty and log it, and the next write first keeps a copy of it
// beside the file before starting afresh.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::platform {

class ProfileStore {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;
  using Sections = std::map<std::string, Section, std::less<>>;

  explicit ProfileStore(std::filesystem::path file);

  // $TORVIK_PROFILE, else $XDG_CONFIG_HOME/torvik/profile.toml, else
  // ~/.config/torvik/profile.toml.
  static std::filesystem::path DefaultPath();
  // The file the platform's profile objects use: DefaultPath(), unless a
  // program's --profile option has pointed it elsewhere.
  static std::filesystem::path ActivePath();
  static void SetActivePath(std::filesystem::path file);

  const std::filesystem::path& path() const { return path_; }

  std::optional<std::string> Read(std::string_view section, std::string_view name) const;
  bool HasSection(std::string_view section) const;
  Sections ReadAll() const;

  // Throws ComError (runtime error 75, path/file access error) when the
  // file cannot be written; the old file is then left as it was.
  void Write(std::string_view section, std::string_view name, std::string_view value);
  void Remove(std::string_view section, std::string_view name);

 private:
  enum class LoadOutcome { Loaded, Missing, Damaged };
  LoadOutcome Load(Sections& sections, std::string* raw) const;
  template <class Change>
  void Update(Change change);
  void Save(const Sections& sections) const;

  std::filesystem::path path_;
};

}  // namespace torvik::platform
