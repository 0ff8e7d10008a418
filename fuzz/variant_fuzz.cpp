// Every coercion of every kind of Variant, from a kind byte and its value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "automation/com_error.hpp"
#include "automation/variant.hpp"
#include "fuzz_input.hpp"

namespace {

using torvik::automation::Variant;

Variant MakeVariant(torvik::fuzz::FuzzInput& input) {
  switch (input.Byte() % 9) {
    case 0:
      return Variant();
    case 1:
      return Variant::Null();
    case 2:
      return Variant(input.Value<std::int16_t>());
    case 3:
      return Variant(input.Value<std::int32_t>());
    case 4:
      return Variant(input.Value<double>());
    case 5:
      return Variant(torvik::automation::Date{input.Value<double>()});
    case 6:
      return Variant((input.Byte() & 1) != 0);
    case 7:
      return Variant::NullObject();
    default:
      return Variant(std::string(input.Rest()));
  }
}

template <class Coercion>
void Try(Coercion coercion) {
  try {
    coercion();
  } catch (const torvik::automation::ComError&) {
    // Type mismatch or overflow, as the runtime raises them.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::FuzzInput input(data, size);
  const Variant value = MakeVariant(input);
  Try([&] { value.ToDouble(); });
  Try([&] { value.ToInt16(); });
  Try([&] { value.ToInt32(); });
  Try([&] { value.ToBool(); });
  Try([&] { value.ToString(); });
  Try([&] { value.ToDate(); });
  Try([&] { value.ToObject(); });
  // What a value shows as text reads back as the same kind of value.
  Try([&] {
    const std::string text = value.ToString();
    Try([&] { Variant(text).ToDouble(); });
    Try([&] { Variant(text).ToBool(); });
    Try([&] { Variant(text).ToDate(); });
  });
  return 0;
}
