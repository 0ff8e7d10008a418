/*
 * Translates between profile sections and mount numbers, and finds or claims the section for a
 * controller or a name. Sub-keys are read into a list of entries sorted by number, and both
 * lookups search that list first. When nothing matches, they write to the profile, so that the
 * same question finds the same mount next time.
 */
#include "driver/mounts.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "automation/text.hpp"
#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver {
namespace {

// Six characters at most always fit an int, and from_chars must use up the whole text: "4030"
// gives 4030, while "007", "80a" and an empty text give nothing. "0" alone passes, and callers
// rule it out where it does not belong.
std::optional<int> PlainNumber(std::string_view text) {
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

MountEntry ReadEntry(const platform::Profile& profile, int mount) {
  const std::string sub_key = settings::SettingsSubKey(mount);
  MountEntry entry;
  entry.mount = mount;
  entry.name = profile.GetValue(kProgId, settings::kMountName, sub_key);
  entry.address = profile.GetValue(kProgId, settings::kIPAddress, sub_key);
  // A stored port that is unreadable or out of range leaves the entry without one, just as if none
  // were stored; the matching below then takes it as kDefaultPort.
  if (const auto port = PlainNumber(profile.GetValue(kProgId, settings::kPort, sub_key));
      port && *port >= 1 && *port <= 65535) {
    entry.port = static_cast<std::uint16_t>(*port);
  }
  return entry;
}

// One past the highest number, not the first gap: mounts 0 and 2 give 3. An empty list gives 0.
int NextFreeMount(const std::vector<MountEntry>& mounts) {
  int next = 0;
  for (const MountEntry& entry : mounts) next = std::max(next, entry.mount + 1);
  return next;
}

}  // namespace

std::optional<int> MountOfSubKey(std::string_view sub_key) {
  if (sub_key == settings::kSubKey) return 0;
  const std::string prefix = std::string(settings::kSubKey) + " ";
  if (sub_key.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto number = PlainNumber(sub_key.substr(prefix.size()));
  // Mount 0 lives in the sub-key without a number, so "Settings 0" must not become a second
  // section for it.
  if (!number || *number == 0) return std::nullopt;
  return number;
}

std::vector<MountEntry> ListMounts(const platform::Profile& profile) {
  // Mount 0 is listed even when the profile has no section for it yet.
  std::vector<int> numbers{0};
  for (const std::string& sub_key : profile.SubKeys(kProgId)) {
    if (const auto mount = MountOfSubKey(sub_key); mount && *mount != 0) numbers.push_back(*mount);
  }
  std::sort(numbers.begin(), numbers.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<MountEntry> mounts;
  for (const int mount : numbers) mounts.push_back(ReadEntry(profile, mount));
  return mounts;
}

std::string ControllerAddress::Text() const {
  return port ? address + ":" + std::to_string(*port) : address;
}

ControllerAddress ParseControllerAddress(std::string_view text) {
  ControllerAddress controller;
  std::string_view host = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const auto port = PlainNumber(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) {
      throw std::invalid_argument("the port of " + std::string(text) +
                                  " is not a whole number from 1 to 65535");
    }
    controller.port = static_cast<std::uint16_t>(*port);
  }
  // Whatever IsValidIP accepts, a host name or a short form such as "10.1" is refused here, since
  // three dots and nothing but digits between them are required.
  if (!Telescope::IsValidIP(std::string(host)) || std::count(host.begin(), host.end(), '.') != 3 ||
      !std::all_of(host.begin(), host.end(),
                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    throw std::invalid_argument("not an IPv4 address: " + std::string(text));
  }
  controller.address = std::string(host);
  return controller;
}

std::vector<int> MountsOfControllers(platform::Profile& profile,
                                     const std::vector<ControllerAddress>& controllers) {
  // A missing port counts as kDefaultPort, so an address given once bare and once with that port
  // is a duplicate. The check is finished before anything is written, so a refused list leaves the
  // profile as it was.
  for (std::size_t i = 0; i < controllers.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (controllers[i].address == controllers[j].address &&
          controllers[i].port.value_or(kDefaultPort) ==
              controllers[j].port.value_or(kDefaultPort)) {
        throw std::invalid_argument("the controller " + controllers[i].Text() +
                                    " is named twice; each mount has its own");
      }
    }
  }
  std::vector<MountEntry> mounts = ListMounts(profile);
  // -1 marks a controller that has no mount yet; the second pass handles only those.
  std::vector<int> chosen(controllers.size(), -1);
  std::vector<int> taken;
  const auto is_taken = [&](int mount) {
    return std::find(taken.begin(), taken.end(), mount) != taken.end();
  };
  // Those a section already holds first, so that a new controller named
  // before them cannot take their section.
  for (std::size_t i = 0; i < controllers.size(); ++i) {
    const ControllerAddress& controller = controllers[i];
    for (const MountEntry& entry : mounts) {
      if (is_taken(entry.mount) || entry.address != controller.address) continue;
      // A controller given without a port matches its address at whatever port is stored, the
      // lowest free mount first.
      if (controller.port && entry.port.value_or(kDefaultPort) != *controller.port) {
        continue;
      }
      chosen[i] = entry.mount;
      taken.push_back(entry.mount);
      break;
    }
  }
  for (std::size_t i = 0; i < controllers.size(); ++i) {
    if (chosen[i] >= 0) continue;
    int mount = -1;
    for (const MountEntry& entry : mounts) {
      if (entry.address.empty() && !is_taken(entry.mount)) {
        mount = entry.mount;
        break;
      }
    }
    if (mount < 0) {
      mount = NextFreeMount(mounts);
      // The new mount joins the list so that NextFreeMount counts it; otherwise two new
      // controllers in one call would get the same number.
      mounts.push_back(MountEntry{.mount = mount});
    }
    const std::string sub_key = settings::SettingsSubKey(mount);
    profile.WriteValue(kProgId, settings::kIPAddress, controllers[i].address, sub_key);
    if (controllers[i].port) {
      profile.WriteValue(kProgId, settings::kPort, std::to_string(*controllers[i].port), sub_key);
    }
    for (MountEntry& entry : mounts) {
      if (entry.mount == mount) entry.address = controllers[i].address;
    }
    chosen[i] = mount;
    taken.push_back(mount);
  }
  return chosen;
}

int MountNamed(platform::Profile& profile, std::string_view name) {
  if (name.empty()) return 0;
  const std::vector<MountEntry> mounts = ListMounts(profile);
  // The list is in number order, so when two mounts share a name the lower one is returned.
  for (const MountEntry& entry : mounts) {
    if (entry.name == name) return entry.mount;
  }
  // A number is claimed under the store's lock, and kept only if the name
  // stored there is this one: drivers started together under new names all
  // see the same next free number, and a plain write let the last of them
  // take the section from the others. A section another name got first
  // sends this one on to the next number; one with this name (asked for at
  // the same moment) is this name's mount.
  for (int mount = NextFreeMount(mounts);; ++mount) {
    const std::string stored = profile.GetOrCreateValue(
        kProgId, settings::kMountName, [name] { return std::string(name); },
        settings::SettingsSubKey(mount));
    if (stored == name) return mount;
  }
}

std::string MountDisplayName(const MountEntry& entry) {
  if (!entry.name.empty()) return entry.name;
  return entry.mount == 0 ? std::string(kDescription)
                          : std::string(kDescription) + " " + std::to_string(entry.mount);
}

}  // namespace torvik::driver
