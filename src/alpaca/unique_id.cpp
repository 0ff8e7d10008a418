#include "alpaca/unique_id.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace torvik::alpaca {

std::string NewUniqueId() {
  std::random_device entropy;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = entropy();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  std::array<char, 37> text{};
  std::snprintf(text.data(), text.size(),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text.data(), 36);
}

std::string EnsureUniqueId(platform::Profile& profile, std::string_view prog_id,
                           std::string_view sub_key) {
  // Read and made under one lock: two servers started together on a new
  // profile must advertise the same device.
  return profile.GetOrCreateValue(prog_id, kUniqueIdValue, NewUniqueId, sub_key);
}

}  // namespace torvik::alpaca
