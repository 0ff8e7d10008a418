// Values in and out of the command line: an argument's text made into the
// type its parameter has in the member table, a result as plain text or as
// JSON, and the names close to one that was mistyped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/dispatch.hpp"
#include "automation/variant.hpp"

namespace torvik::cli {

// Throws automation::ComError (invalid value) naming the parameter when
// the text does not read as its type. Numbers that are angles may be
// written sexagesimal ("05:34:30", "+22d00m48s").
automation::Variant ArgumentFromText(const automation::ParamInfo& param, std::string_view text);

// The interface's name for a member's enumerated result (SideOfPier 0 is
// "pierEast"); nothing for a member whose result is a plain value.
std::optional<std::string> EnumName(std::string_view member, const automation::Variant& value);

// Collections give one item per line; Empty gives "".
std::string PlainText(const automation::Variant& value);
void AppendJsonValue(std::string& out, const automation::Variant& value);
std::string JsonText(const automation::Variant& value);
std::string JsonString(std::string_view text);

// The candidates nearest to `name` by edit distance, ignoring case, best
// first; at most `limit`, and only those near enough to be a slip.
std::vector<std::string> ClosestNames(std::string_view name,
                                      const std::vector<std::string>& candidates,
                                      std::size_t limit = 3);
// " Did you mean A, B or C?", or "" when nothing is close.
std::string DidYouMean(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace torvik::cli
