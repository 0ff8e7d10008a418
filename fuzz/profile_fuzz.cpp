// The profile loader: any file text. What it reads, written out again,
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/profile_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using torvik::platform::ProfileStore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ProfileStore::Parsed parsed = ProfileStore::Parse(text, "fuzz.toml");
  if (parsed.damage) {
    if (!parsed.sections.empty()) __builtin_trap();
    return 0;
  }
  const ProfileStore::Parsed again =
      ProfileStore::Parse(ProfileStore::Format(parsed.sections), "again.toml");
  if (again.damage || again.sections != parsed.sections) __builtin_trap();
  return 0;
}
