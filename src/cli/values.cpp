/*
 * Turns command-line text into typed arguments and results back into text. ArgumentFromText picks
 * a conversion by the parameter's type and reports text it cannot read through Refuse. On the way
 * out, PlainText and AppendJsonValue walk a result and call themselves for the items of a
 * collection, while EnumName looks a number up in a constant table. DidYouMean phrases what
 * ClosestNames ranks with EditDistance. No state is kept between calls.
 */
#include "cli/values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "alpaca/values.hpp"
#include "automation/collection.hpp"
#include "automation/runtime.hpp"
#include "automation/text.hpp"
#include "cli/coordinates.hpp"
#include "diag/error_constants.hpp"

namespace torvik::cli {
namespace {

using automation::Variant;
using automation::VarType;

// Being noreturn, a call may end a switch case or a function without a break or a return value; if
// it ever returned, ArgumentFromText would fall into the next case.
[[noreturn]] void Refuse(const automation::ParamInfo& param, std::string_view text,
                         std::string_view wanted) {
  throw automation::ComError(
      diag::ErrInvalidValue, "torvik",
      param.name + ": \"" + std::string(text) + "\" is not " + std::string(wanted));
}

// Levenshtein distance, ignoring ASCII case, kept in a single row: after round i, row[j] is the
// distance from the first i letters of a to the first j of b. "Slw" against "slew" gives 1, for
// the inserted letter; an empty a gives the length of b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous round's value here. It is saved before being overwritten,
      // as the next column needs it as its diagonal.
      const std::size_t above = row[j];
      const bool same = automation::ToLowerAscii(a.substr(i - 1, 1)) ==
                        automation::ToLowerAscii(b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct EnumValueName {
  std::int32_t value;
  std::string_view name;
};

// PierSides as the interface names them, with the value it gives for a
// side not known.
constexpr EnumValueName kPierSides[] = {{0, "pierEast"}, {1, "pierWest"}, {-1, "pierUnknown"}};

// The span only points at its table, so names must refer to an array that lives as long as the
// program, as kPierSides does.
struct EnumMember {
  std::string_view member;
  std::span<const EnumValueName> names;
};

constexpr EnumMember kEnumMembers[] = {
    {"SideOfPier", kPierSides},
    {"DestinationSideOfPier", kPierSides},
};

}  // namespace

std::optional<std::string> EnumName(std::string_view member, const Variant& value) {
  for (const EnumMember& entry : kEnumMembers) {
    if (!automation::EqualsIgnoreCase(entry.member, member)) continue;
    std::int32_t number = 0;
    try {
      number = value.ToInt32();
    } catch (const automation::ComError&) {
      return std::nullopt;
    }
    // A number outside the table, such as 5 for SideOfPier, falls through to the empty result,
    // just as an unlisted member does.
    for (const EnumValueName& name : entry.names) {
      if (name.value == number) return std::string(name.name);
    }
  }
  return std::nullopt;
}

Variant ArgumentFromText(const automation::ParamInfo& param, std::string_view text) {
  const Variant as_text{text};
  try {
    switch (param.type) {
      case VarType::R8: {
        // NaN and infinity are no position, rate or time: refused here, for
        // the driver and a server alike.
        if (const auto angle = ParseSexagesimal(text); angle && std::isfinite(*angle)) {
          return Variant(*angle);
        }
        Refuse(param, text, "a finite number");
      }
      case VarType::I2:
        return Variant(as_text.ToInt16());
      case VarType::I4:
        return Variant(as_text.ToInt32());
      case VarType::Bool: {
        const std::string lower = automation::ToLowerAscii(text);
        if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
        if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
        Refuse(param, text, "true or false");
      }
      case VarType::Date:
        return Variant(as_text.ToDate());
      default:
        return as_text;
    }
  } catch (const automation::ComError& error) {
    // The Refuse calls inside the try land here too. Their message already names the parameter and
    // what was wanted, so they pass unchanged; a failed conversion carries another code and is
    // reworded with the type's name.
    if (error.hresult() == diag::ErrInvalidValue) throw;
    Refuse(param, text, "a " + std::string(automation::VarTypeName(param.type)));
  }
}

std::string PlainText(const Variant& value) {
  if (value.type() == VarType::Object) {
    const auto object = value.ToObject();
    if (!object) return "Nothing";
    if (const auto* items = dynamic_cast<const automation::Collection*>(object.get())) {
      std::string out;
      for (const Variant& item : *items) {
        if (!out.empty()) out += '\n';
        out += PlainText(item);
      }
      return out;
    }
    return "(" + object->GetTypeInfo().name() + " object)";
  }
  // This must come before ToString, which throws for Null.
  if (value.IsNull()) return "Null";
  if (value.type() == VarType::Date) {
    return alpaca::FormatIsoUtc(automation::TimePointFromDate(value.ToDate()));
  }
  return value.ToString();
}

void AppendJsonValue(std::string& out, const Variant& value) {
  if (value.type() == VarType::Object) {
    const auto object = value.ToObject();
    const auto* items = dynamic_cast<const automation::Collection*>(object.get());
    // The cast of a null pointer is null as well, so an empty object reference and an object that
    // is no collection both become null.
    if (items == nullptr) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const Variant& item : *items) {
      if (!first) out += ',';
      first = false;
      AppendJsonValue(out, item);
    }
    out += ']';
    return;
  }
  alpaca::AppendJson(out, alpaca::ToJson(value));
}

std::string JsonText(const Variant& value) {
  std::string out;
  AppendJsonValue(out, value);
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out;
  alpaca::AppendJsonString(out, text);
  return out;
}

std::vector<std::string> ClosestNames(std::string_view name,
                                      const std::vector<std::string>& candidates,
                                      std::size_t limit) {
  // A slip is a few letters, or a part of the name (Right for
  // RightAscension).
  const std::size_t near = std::max<std::size_t>(2, name.size() / 3);
  const std::string lower = automation::ToLowerAscii(name);
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const std::string& candidate : candidates) {
    std::size_t distance = EditDistance(name, candidate);
    // Right is 9 edits from RightAscension, but near is max(2, 5 / 3) = 2, so the contained name
    // is lowered to 2 and just passes. Under three letters this is off, since such short text
    // occurs inside too many names.
    if (lower.size() >= 3 && automation::ToLowerAscii(candidate).find(lower) != std::string::npos) {
      distance = std::min(distance, near);
    }
    if (distance <= near) scored.emplace_back(distance, candidate);
  }
  // Stable, so that names at equal distance keep the order of the candidates.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) names.push_back(scored[i].second);
  return names;
}

std::string DidYouMean(std::string_view name, const std::vector<std::string>& candidates) {
  const auto names = ClosestNames(name, candidates);
  if (names.empty()) return {};
  std::string text = " Did you mean ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the last name is joined with "or": two names give "A or B", three give "A, B or C".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text + "?";
}

}  // namespace torvik::cli
