// The Alpaca value parsers on any text; a date that parses prints as a text
// that parses back to the same instant, to the 100 ns the form shows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alpaca/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvik::alpaca;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ValueType type :
       {ValueType::Double, ValueType::Int32, ValueType::Bool, ValueType::String, ValueType::Date}) {
    ParseValue(type, text);
  }
  ParseUInt32(text);
  if (const auto time = ParseIsoUtc(text)) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto again = ParseIsoUtc(FormatIsoUtc(*time));
    if (!again || *again != std::chrono::floor<Ticks>(*time)) __builtin_trap();
  }
  return 0;
}
