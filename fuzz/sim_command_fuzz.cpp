// The simulator's side of the link: each line a command as the controller
// receives it, the clock moving between them; also its fault option and the
// controller's text forms, which print back as they read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_input.hpp"
#include "platform/clock.hpp"
#include "sim/controller_text.hpp"
#include "sim/faults.hpp"
#include "sim/mount_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvik::sim;
  torvik::fuzz::FuzzInput input(data, size);
  torvik::platform::ManualClock clock;
  MountModel model(MountSettings{}, clock);
  for (int n = 0; n < 64 && !input.Empty(); ++n) {
    clock.Advance(input.Byte() * 40);
    const std::string_view line = input.Line();
    model.Handle(line);
    model.Snapshot();
    try {
      const Fault fault = ParseFault(line);
      if (!(ParseFault(FormatFault(fault)) == fault)) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    if (const auto longitude = ParseLongitude(line)) {
      if (ParseLongitude(FormatLongitude(*longitude)) != longitude) __builtin_trap();
    }
    if (const auto latitude = ParseLatitude(line)) {
      if (ParseLatitude(FormatLatitude(*latitude)) != latitude) __builtin_trap();
    }
    if (const auto time = ParseControllerTime(line)) {
      if (ParseControllerTime(FormatControllerTime(*time)) != time) __builtin_trap();
    }
    ParseRightAscension(line);
    ParseDeclination(line);
    ParseTimezone(line);
  }
  return 0;
}
