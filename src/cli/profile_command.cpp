/*
 * Turns each subcommand of `profile` into one read or change of the driver's stored settings. A
 * parsed command line fills one shared argument struct; the subcommand's callback first picks the
 * profile file, then runs its handler, which resolves the typed name against the settings table
 * and works under the table's own spelling. Handlers return an exit status or throw, and
 * RunCommand turns either into the process's end. The active path is process-wide state, so it
 * must be set before a handler opens the profile.
 */
#include "cli/profile_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "automation/com_error.hpp"
#include "cli/exit_status.hpp"
#include "cli/run_command.hpp"
#include "cli/values.hpp"
#include "diag/trace.hpp"
#include "driver/setting_names.hpp"
#include "driver/settings_table.hpp"
#include "driver/telescope.hpp"
#include "platform/profile.hpp"
#include "platform/profile_store.hpp"

namespace torvik::cli {
namespace {

using driver::settings::SettingInfo;

// The torvik-alpaca service's profile: its StateDirectory, which the unit
// names as well.
constexpr const char* kSystemProfile = "/var/lib/torvik/profile.toml";

// One instance serves all the subcommands; since exactly one must be given, get, set and unset can
// all bind NAME to the same field.
struct ProfileArguments {
  std::string name;
  std::string value;
  bool json = false;
  bool names_only = false;
  bool system = false;
  int mount = 0;
};

// Root writes the files of a profile whose folder another user owns (the
// service's dynamic user, or a user whose profile an administrator edits)
// as that user's: a new file is root's and 0600, which the owner could no
// longer read, nor lock to write.
void KeepFolderOwner() {
  // Only root goes on: another user's new files already belong to that user.
  if (::geteuid() != 0) return;
  const std::filesystem::path profile = platform::ProfileStore::ActivePath();
  struct stat folder {};
  // A folder that cannot be read, or that root owns, leaves the files as they are.
  if (::stat(profile.parent_path().c_str(), &folder) != 0 || folder.st_uid == 0) return;
  for (const std::filesystem::path& file :
       {profile, std::filesystem::path(profile.string() + ".lock")}) {
    struct stat own {};
    // lstat looks at the entry itself, so a symbolic link is skipped like a missing file. A lock
    // file that was never made is therefore no failure.
    if (::lstat(file.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
    // The group is taken from the folder too. The setting has already been written or removed by
    // now, so a failure here ends the command with an error but does not undo the change.
    if (::chown(file.c_str(), folder.st_uid, folder.st_gid) != 0) {
      throw CommandExit{ReportFailure("profile: cannot give " + file.string() +
                                          " to its folder's owner: " + std::strerror(errno),
                                      kExitFailure)};
    }
  }
}

// Letters and digits only, in lower case: "ip-address", "IPAddress" and
// "IP Address" all name the same setting, which saves quoting in a shell.
std::string Folded(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // The cast matters: a plain char may be negative for non-ASCII bytes, which isalnum and
    // tolower do not accept.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

std::vector<std::string> SettingNames() {
  std::vector<std::string> names;
  for (const SettingInfo& setting : driver::settings::SettingTable()) {
    names.emplace_back(setting.name);
  }
  return names;
}

// Tries the name as typed, then compares folded forms: "ip-address" and "IP Address" both fold to
// "ipaddress". An unknown name throws std::invalid_argument, which RunCommand reports as a usage
// error.
const SettingInfo& LookUp(const std::string& name) {
  if (const SettingInfo* setting = driver::settings::FindSetting(name)) return *setting;
  for (const SettingInfo& setting : driver::settings::SettingTable()) {
    if (Folded(setting.name) == Folded(name)) return setting;
  }
  throw std::invalid_argument("no setting " + name + "." + DidYouMean(name, SettingNames()) +
                              " (torvik profile show lists them)");
}

// Opens the profile afresh on each call, at the sub-key that belongs to this setting and mount.
// Show and Get take empty text as "not stored" and put the default in its place.
std::string Stored(const SettingInfo& setting, int mount) {
  const platform::Profile profile;
  return profile.GetValue(driver::kProgId, setting.name,
                          driver::settings::SubKeyOf(setting, mount));
}

// The log file's default is a path worked out at run time, so it comes from the trace code and not
// from the table's text.
std::string DefaultText(const SettingInfo& setting) {
  if (setting.name == driver::settings::kLogFile) return diag::DefaultLogFilePath().string();
  return std::string(setting.default_text);
}

int Show(const ProfileArguments& arguments) {
  // Names come from the table alone, so no stored value is read; with both flags given, --names
  // wins over --json.
  if (arguments.names_only) {
    for (const std::string& name : SettingNames()) std::cout << name << '\n';
    return kExitOk;
  }
  std::cout << (arguments.json ? "[" : "");
  bool first = true;
  for (const SettingInfo& setting : driver::settings::SettingTable()) {
    const std::string stored = Stored(setting, arguments.mount);
    if (arguments.json) {
      // An unset value is a bare null, not a string, so a reader can tell it from stored text; the
      // default is listed either way.
      std::cout << (first ? "" : ",") << "{\"Name\":" << JsonString(setting.name)
                << ",\"Value\":" << (stored.empty() ? "null" : JsonString(stored))
                << ",\"Default\":" << JsonString(DefaultText(setting))
                << ",\"Meaning\":" << JsonString(setting.meaning)
                << ",\"Valid\":" << JsonString(setting.rule) << "}";
    } else {
      std::cout << setting.name << " = "
                << (stored.empty() ? "(default " + DefaultText(setting) + ")" : stored) << "\n    "
                << setting.meaning << "; " << setting.rule << "\n";
    }
    first = false;
  }
  std::cout << (arguments.json ? "]\n" : "");
  return kExitOk;
}

int Get(const ProfileArguments& arguments) {
  const SettingInfo& setting = LookUp(arguments.name);
  const std::string stored = Stored(setting, arguments.mount);
  std::cout << (stored.empty() ? DefaultText(setting) : stored) << '\n';
  return kExitOk;
}

int Set(const ProfileArguments& arguments) {
  const SettingInfo& setting = LookUp(arguments.name);
  // The check comes before the profile is opened for writing, so a refused value changes nothing.
  if (const auto broken = driver::settings::CheckSetting(setting, arguments.value)) {
    return ReportFailure("profile set: refused \"" + arguments.value + "\": " + *broken,
                         kExitInvalidValue);
  }
  platform::Profile profile;
  // Stored under the table's name, not the typed one: `set ip-address` writes the same entry as
  // `set "IP Address"`.
  profile.WriteValue(driver::kProgId, setting.name, arguments.value,
                     driver::settings::SubKeyOf(setting, arguments.mount));
  // Must follow the write, which may be what creates the files.
  KeepFolderOwner();
  return kExitOk;
}

int Unset(const ProfileArguments& arguments) {
  const SettingInfo& setting = LookUp(arguments.name);
  // The section the profile object keeps the driver's sub-key in:
  // "<device type>/<ProgID>/<sub-key>".
  const platform::Profile profile;
  // Removal goes to the store directly, so the section path that the profile object otherwise
  // builds is spelled out here and must match it.
  platform::ProfileStore store(platform::ProfileStore::ActivePath());
  store.Remove(profile.DeviceType() + "/" + std::string(driver::kProgId) + "/" +
                   driver::settings::SubKeyOf(setting, arguments.mount),
               setting.name);
  KeepFolderOwner();
  return kExitOk;
}

// Called while the handler's argument is evaluated, hence before the handler opens any profile.
// Without --system the active path stays as it was.
const ProfileArguments& UseChosenProfile(const ProfileArguments& arguments) {
  if (arguments.system) platform::ProfileStore::SetActivePath(kSystemProfile);
  return arguments;
}

}  // namespace

void AddProfileCommand(CLI::App& app) {
  // Shared because the parser fills these fields, and the callbacks read them, after this function
  // has returned.
  auto arguments = std::make_shared<ProfileArguments>();
  CLI::App* profile = app.add_subcommand("profile", "The driver's settings in the profile file");
  profile->require_subcommand(1);
  profile->footer(
      "A setting's name may be written without blanks or case: ip-address, IPAddress and "
      "\"IP Address\" are the same.\n\nExamples:\n  torvik profile show\n"
      "  torvik profile set ip-address 192.168.1.30\n  torvik profile get \"Polling Interval\"\n"
      "  torvik profile unset port\n  torvik profile --mount 1 set ip-address 192.168.1.31\n  "
      "torvik --profile ./test.toml profile path\n"
      "  sudo torvik profile --system set ip-address 192.168.1.30");

  profile
      ->add_option("--mount", arguments->mount,
                   "The mount whose settings these are: 0, the first, in section "
                   "\"Settings\"; N in \"Settings N\" (the server's own are shared)")
      ->check(CLI::Range(0, 999))
      ->capture_default_str();
  profile->add_flag("--system", arguments->system,
                    std::string("The torvik-alpaca service's profile, ") + kSystemProfile +
                        ", in place of the user's (writing it needs root)");
  // "profile show --mount 1" as well as "profile --mount 1 show".
  profile->fallthrough();
  CLI::App* show = profile->add_subcommand("show", "Every setting: value, default, meaning, rule");
  show->add_flag("--json", arguments->json, "As JSON");
  show->add_flag("--names", arguments->names_only, "Only the names, one a line");
  // The outer lambda holds its own share of the arguments; the inner one may borrow it, as
  // RunCommand calls it before returning.
  show->callback([arguments] { RunCommand([&] { return Show(UseChosenProfile(*arguments)); }); });

  CLI::App* get = profile->add_subcommand("get", "One setting's value (its default if unset)");
  get->add_option("NAME", arguments->name, "Setting name")->required();
  get->callback([arguments] { RunCommand([&] { return Get(UseChosenProfile(*arguments)); }); });

  CLI::App* set = profile->add_subcommand(
      "set", "Store a setting, if the driver accepts it (status 4 and the rule if not)");
  set->add_option("NAME", arguments->name, "Setting name")->required();
  set->add_option("VALUE", arguments->value, "New value")->required();
  set->callback([arguments] { RunCommand([&] { return Set(UseChosenProfile(*arguments)); }); });

  CLI::App* unset = profile->add_subcommand("unset", "Remove a setting: the default applies");
  unset->add_option("NAME", arguments->name, "Setting name")->required();
  unset->callback([arguments] { RunCommand([&] { return Unset(UseChosenProfile(*arguments)); }); });

  CLI::App* path = profile->add_subcommand("path", "The profile file in use");
  // Opens no profile and looks up no name, so it prints the path even where no file exists;
  // --mount makes no difference here.
  path->callback([arguments] {
    UseChosenProfile(*arguments);
    std::cout << platform::ProfileStore::ActivePath().string() << '\n';
  });
}

}  // namespace torvik::cli
