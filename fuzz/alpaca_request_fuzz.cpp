// An Alpaca request apart from its socket: method and target on the first
// two lines, the form body after them.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "alpaca/protocol.hpp"
#include "alpaca/routes.hpp"
#include "driver/telescope.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvik::alpaca;
  torvik::fuzz::FuzzInput input(data, size);
  const std::string_view method = input.Line();
  const std::string_view target = input.Line();
  const std::string_view body = input.Rest();
  if (const auto fields = DecodeForm(body)) {
    for (const NameRule rule : {NameRule::AnyCase, NameRule::ExactCase}) {
      ReadClientIds(*fields, rule);
      FindField(*fields, "Action", rule);
    }
  }
  // The server hands it only targets under /api/.
  if (!target.starts_with(kDeviceApiPrefix)) return 0;
  static const RouteTable routes(torvik::driver::Telescope::Members());
  const auto call = ParseDeviceRequest(routes, method, target, body);
  ReadDeviceClientIds(method, target, body);
  if (const auto* refusal = std::get_if<Refusal>(&call)) {
    if (refusal->status < 400 || refusal->status > 599) __builtin_trap();
  } else if (std::get<DeviceCall>(call).route == nullptr) {
    __builtin_trap();
  }
  return 0;
}
