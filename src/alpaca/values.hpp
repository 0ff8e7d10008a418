// The texts of Alpaca parameters and answers: what a parameter value must
// look like to be taken (anything else is refused, never guessed at), and
// how the driver's Variants are written as JSON.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/variant.hpp"

namespace torvik::alpaca {

enum class ValueType { Double, Int32, Bool, String, Date };

// For messages: "a number", "a whole number", ...
std::string_view ValueTypeText(ValueType type);

// A finite double in the invariant notation (1.5, -3, 2.5E-3), a 32-bit
// integer, true or false in any casing, any text, or an ISO 8601 UTC date;
// nothing for anything else. A leading "+" is taken for numbers, blanks
// are not.
std::optional<automation::Variant> ParseValue(ValueType type, std::string_view text);

// ClientID and ClientTransactionID: decimal digits that fit in 32 bits.
std::optional<std::uint32_t> ParseUInt32(std::string_view text);

// yyyy-MM-ddTHH:mm:ss[.fffffff]Z, the only form the date parameter takes,
// in the years the system clock can hold (1678 to 2261).
std::optional<std::chrono::system_clock::time_point> ParseIsoUtc(std::string_view text);
// Always with seven decimals of the second, as .NET clients write it.
std::string FormatIsoUtc(std::chrono::system_clock::time_point time);

// A Variant as Alpaca carries it: Booleans as true/false, dates as ISO
// 8601 text, Nothing and Null as null. An object has no JSON form of its
// own (the member's conversion decides); it throws ComError type mismatch.
boost::json::value ToJson(const automation::Variant& value);

// Compact JSON; doubles in their shortest exact form, and non-finite ones
// as null, which JSON has no number for.
void AppendJson(std::string& out, const boost::json::value& value);
void AppendJsonString(std::string& out, std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or
// 0 when it is not one (overlong forms and surrogates included).
std::size_t Utf8SequenceLength(std::string_view text);

}  // namespace torvik::alpaca
