// The controller's replies: a key on the first line, the page after it.
#include <cstddef>
#include <cstdint>

#include "automation/com_error.hpp"
#include "fuzz_input.hpp"
#include "link/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::FuzzInput input(data, size);
  const std::string_view key = input.Line();
  const std::string_view page = input.Rest();
  try {
    const std::string value = torvik::link::GetField(page, key);
    // Whatever the field holds was in the page.
    if (!key.empty() && page.find(value) == std::string_view::npos) __builtin_trap();
  } catch (const torvik::automation::ComError&) {
    // Runtime error 5, the firmware quirk of a negative length.
  }
  try {
    torvik::link::GetFlag(page, key);
  } catch (const torvik::automation::ComError&) {
  }
  return 0;
}
