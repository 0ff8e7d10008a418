/*
 * Turns a ProgID, sub-key and value name into a section and name of the store, which does the
 * reading, locking and writing. SectionOf builds the section names, so reads and writes meet at
 * the same place.
 */
#include "platform/profile.hpp"

namespace torvik::platform {

std::string Profile::SectionOf(std::string_view prog_id, std::string_view sub_key) const {
  // For "Telescope", "A.B" and "C" this gives "Telescope/A.B/C". A later SetDeviceType points the
  // same ProgID at other sections.
  std::string section = device_type_ + "/" + std::string(prog_id);
  if (!sub_key.empty()) section += "/" + std::string(sub_key);
  return section;
}

void Profile::Register(std::string_view prog_id, std::string_view description) {
  // The description is the driver entry's unnamed value, as in a registry key.
  if (store_.Read(SectionOf(prog_id, ""), "") == std::optional<std::string>(description)) return;
  // A damaged file reads as having no value, so it gets past the comparison above, and Write would
  // throw on it.
  if (store_.Damage()) return;
  store_.Write(SectionOf(prog_id, ""), "", description);
}

std::vector<std::string> Profile::SubKeys(std::string_view prog_id) const {
  // The closing slash keeps the sections of "A.BC" out of the list for "A.B".
  const std::string prefix = SectionOf(prog_id, "") + "/";
  std::vector<std::string> sub_keys;
  for (const auto& [section, values] : store_.ReadAll()) {
    if (section.size() > prefix.size() && section.compare(0, prefix.size(), prefix) == 0) {
      sub_keys.push_back(section.substr(prefix.size()));
    }
  }
  return sub_keys;
}

bool Profile::IsRegistered(std::string_view prog_id) const {
  return store_.HasSection(SectionOf(prog_id, ""));
}

std::string Profile::GetValue(std::string_view prog_id, std::string_view name,
                              std::string_view sub_key) const {
  return store_.Read(SectionOf(prog_id, sub_key), name).value_or("");
}

void Profile::WriteValue(std::string_view prog_id, std::string_view name, std::string_view value,
                         std::string_view sub_key) {
  store_.Write(SectionOf(prog_id, sub_key), name, value);
}

std::string Profile::GetOrCreateValue(std::string_view prog_id, std::string_view name,
                                      const std::function<std::string()>& make,
                                      std::string_view sub_key) {
  // An empty stored value counts as missing. `make` runs while the store's file lock is held, so
  // it must not write to the same profile.
  return store_.GetOrCreateValue(SectionOf(prog_id, sub_key), name, make);
}

}  // namespace torvik::platform
