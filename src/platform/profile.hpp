// The profile object: what a driver sees of the profile store. Values are
// addressed by device type, driver ProgID, sub-key and value name; a
// driver's values live in the section "<device type>/<ProgID>" and its
// sub-keys in "<device type>/<ProgID>/<sub-key>".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile_store.hpp"

namespace torvik::platform {

class Profile {
 public:
  explicit Profile(ProfileStore store = ProfileStore(ProfileStore::ActivePath()))
      : store_(std::move(store)) {}

  void SetDeviceType(std::string device_type) { device_type_ = std::move(device_type); }
  const std::string& DeviceType() const { return device_type_; }

  // Lists the driver under its ProgID with a description; repeating it is
  // harmless. A damaged file is left alone rather than refused with an
  // error: the driver still comes up, on its defaults, and Damage() says
  // what is wrong with the file.
  void Register(std::string_view prog_id, std::string_view description);
  bool IsRegistered(std::string_view prog_id) const;

  // The stored text, or "" when there is none.
  std::string GetValue(std::string_view prog_id, std::string_view name,
                       std::string_view sub_key = "") const;
  void WriteValue(std::string_view prog_id, std::string_view name, std::string_view value,
                  std::string_view sub_key = "");
  // The stored value, or `make`'s, stored first under the store's lock
  // (ProfileStore::GetOrCreateValue).
  std::string GetOrCreateValue(std::string_view prog_id, std::string_view name,
                               const std::function<std::string()>& make,
                               std::string_view sub_key = "");
  std::optional<ProfileDamage> Damage() const { return store_.Damage(); }
  // The sub-keys the driver has values under, in the store's order.
  std::vector<std::string> SubKeys(std::string_view prog_id) const;

  const ProfileStore& store() const { return store_; }

 private:
  std::string SectionOf(std::string_view prog_id, std::string_view sub_key) const;

  ProfileStore store_;
  std::string device_type_ = "Telescope";
};

}  // namespace torvik::platform
