#include "alpaca/routes.hpp"

#include <algorithm>
#include <array>

#include "automation/text.hpp"

namespace torvik::alpaca {
namespace {

using automation::InvokeKind;
using automation::VarType;

// ---- The overlay: what only Alpaca has ---------------------------------------

// The read-only functions with arguments, which Alpaca reaches with GET;
// every other method is a PUT.
constexpr std::array<std::string_view, 3> kQueries{"AxisRates", "CanMoveAxis",
                                                   "DestinationSideOfPier"};

// Answers the driver gives as text, as the interface's first version did,
// which Alpaca carries as what they mean.
struct TextAnswer {
  std::string_view member;
  ValueForm form;
};
constexpr std::array kTextAnswers{
    TextAnswer{"EquatorialSystem", ValueForm::TextAsInteger},
    TextAnswer{"InterfaceVersion", ValueForm::TextAsInteger},
    TextAnswer{"IsPulseGuiding", ValueForm::TextAsBool},
};

// Parameters Alpaca has after the driver's own, which are checked and not
// forwarded: the driver sends every command as it is, and has one rate
// list for both axes.
struct AddedParam {
  std::string_view member;
  std::string_view name;
  ValueType type;
  std::optional<IntRange> range;
};
// The axes are 0 to 2 (primary, secondary, tertiary), as CanMoveAxis's in
// the driver.
constexpr IntRange kAxes{0, 2};
const std::array kAddedParams{
    AddedParam{"AxisRates", "Axis", ValueType::Int32, kAxes},
    AddedParam{"CommandBlind", "Raw", ValueType::Bool, std::nullopt},
    AddedParam{"CommandBool", "Raw", ValueType::Bool, std::nullopt},
    AddedParam{"CommandString", "Raw", ValueType::Bool, std::nullopt},
};

// The driver's members that Alpaca has no path for: the site poll, the two
// settings its own dialog edits, the gathered reading DeviceState is made
// from, and the firmware the panel shows.
constexpr std::array<std::string_view, 6> kNotRouted{"FirmwareVersion",  "IPAddress",
                                                     "OperationalState", "PollPlace",
                                                     "PollingInterval",  "SetupDialog"};

// Properties the driver lets a client write (to refuse it) that Alpaca
// defines as read-only: their writes are not routed.
constexpr std::array<std::string_view, 3> kReadOnly{"ApertureArea", "ApertureDiameter",
                                                    "FocalLength"};

// The members the server answers itself, where the driver has none.
std::vector<Route> ServerAnswerRoutes() {
  const auto own = [](std::string_view name, Verb verb, ServerAnswer answer,
                      std::vector<RouteParam> params = {}) {
    Route route;
    route.name = std::string(name);
    route.path = automation::ToLowerAscii(name);
    route.verb = verb;
    route.kind = verb == Verb::Get ? InvokeKind::PropertyGet : InvokeKind::Method;
    route.params = std::move(params);
    route.form = verb == Verb::Get || answer == ServerAnswer::ActionNotImplemented
                     ? ValueForm::AsIs
                     : ValueForm::None;
    route.answer = answer;
    return route;
  };
  return {
      // No action exists, so one without its Parameters is just as
      // unknown: the answer says so rather than refusing the request.
      own("Action", Verb::Put, ServerAnswer::ActionNotImplemented,
          {{"Action", ValueType::String},
           {"Parameters", ValueType::String, true, std::nullopt, false}}),
      own("SupportedActions", Verb::Get, ServerAnswer::NoActions),
      own("Connect", Verb::Put, ServerAnswer::Connect),
      own("Connecting", Verb::Get, ServerAnswer::Connecting),
      own("DeviceState", Verb::Get, ServerAnswer::DeviceState),
      own("Disconnect", Verb::Put, ServerAnswer::Disconnect),
  };
}

// ---- Deriving a route from the driver's table --------------------------------

template <class Rows, class Key>
bool Names(const Rows& rows, std::string_view member, Key key) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    return automation::EqualsIgnoreCase(key(row), member);
  });
}

bool IsQuery(std::string_view member) {
  return Names(kQueries, member, [](std::string_view name) { return name; });
}

bool IsNotRouted(std::string_view member) {
  return Names(kNotRouted, member, [](std::string_view name) { return name; });
}

bool IsReadOnly(std::string_view member) {
  return Names(kReadOnly, member, [](std::string_view name) { return name; });
}

std::optional<ValueType> AlpacaType(VarType type) {
  switch (type) {
    case VarType::R8:
      return ValueType::Double;
    case VarType::I2:
    case VarType::I4:
      return ValueType::Int32;
    case VarType::Bool:
      return ValueType::Bool;
    case VarType::String:
      return ValueType::String;
    case VarType::Date:
      return ValueType::Date;
    default:
      return std::nullopt;
  }
}

// How a result of the member goes out; a problem when the overlay asks for
// a conversion the result cannot take.
ValueForm FormOf(const std::string& member, VarType result, std::vector<std::string>& problems) {
  if (result == VarType::Empty) return ValueForm::None;
  const auto* text = std::find_if(
      kTextAnswers.begin(), kTextAnswers.end(),
      [&](const TextAnswer& row) { return automation::EqualsIgnoreCase(row.member, member); });
  if (text != kTextAnswers.end()) {
    if (result == VarType::String || result == VarType::Variant) return text->form;
    problems.push_back(member + ": the driver's result is a " +
                       std::string(automation::VarTypeName(result)) +
                       ", not the text Alpaca's answer is read from");
  }
  return result == VarType::Object ? ValueForm::ObjectAsArray : ValueForm::AsIs;
}

// One way of reaching a member as a route, or nothing (and a problem) when
// Alpaca has no type for one of its parameters.
std::optional<Route> Derive(const automation::MemberInfo& member, automation::DispId id,
                            const automation::Accessor& accessor, Verb verb, InvokeKind kind,
                            std::vector<std::string>& problems) {
  Route route;
  route.name = member.name;
  route.path = automation::ToLowerAscii(member.name);
  route.verb = verb;
  route.kind = kind;
  route.member = id;
  const bool write = kind == InvokeKind::PropertyPut;
  for (std::size_t i = 0; i < accessor.params.size(); ++i) {
    const automation::ParamInfo& param = accessor.params[i];
    // Every parameter of an Alpaca telescope member is required, so the
    // driver's optional ones (CommandString's Verb) are left out, and the
    // driver takes its default.
    if (param.optional()) continue;
    const auto type = AlpacaType(param.type);
    if (!type) {
      problems.push_back(member.name + ": its parameter " + param.name + " is a " +
                         std::string(automation::VarTypeName(param.type)) +
                         ", which Alpaca has no type for");
      return std::nullopt;
    }
    // Alpaca names a property's new value after the property.
    const bool value = write && i + 1 == accessor.params.size();
    route.params.push_back({value ? member.name : param.name, *type});
  }
  if (write) {
    route.form = ValueForm::None;
    return route;
  }
  for (const AddedParam& added : kAddedParams) {
    if (automation::EqualsIgnoreCase(added.member, member.name)) {
      route.params.push_back({std::string(added.name), added.type, false, added.range});
    }
  }
  route.form = FormOf(member.name, accessor.result, problems);
  return route;
}

}  // namespace

RouteTable::RouteTable(const automation::TypeInfo& info) {
  // An overlay row for a member the driver does not have is a stale row.
  std::vector<std::string_view> named(kQueries.begin(), kQueries.end());
  named.insert(named.end(), kNotRouted.begin(), kNotRouted.end());
  named.insert(named.end(), kReadOnly.begin(), kReadOnly.end());
  for (const TextAnswer& row : kTextAnswers) named.push_back(row.member);
  for (const AddedParam& row : kAddedParams) named.push_back(row.member);
  for (const std::string_view name : named) {
    if (!info.Find(name)) {
      problems_.push_back("the driver has no member " + std::string(name) +
                          ", which the Alpaca overlay names");
    }
  }

  for (const automation::MemberInfo& member : info.members()) {
    if (IsNotRouted(member.name)) continue;
    const automation::DispId id = *info.Find(member.name);
    const auto add = [&](const automation::Accessor& accessor, Verb verb, InvokeKind kind) {
      if (auto route = Derive(member, id, accessor, verb, kind, problems_)) Add(std::move(*route));
    };
    if (member.getter) add(*member.getter, Verb::Get, InvokeKind::PropertyGet);
    if (member.putter && !IsReadOnly(member.name)) {
      add(*member.putter, Verb::Put, InvokeKind::PropertyPut);
    }
    if (member.method) {
      add(*member.method, IsQuery(member.name) ? Verb::Get : Verb::Put, InvokeKind::Method);
    }
  }
  AddServerAnswers();
}

const RouteTable& RouteTable::ServerAnswersOnly() {
  static const RouteTable table = [] {
    RouteTable made;
    made.AddServerAnswers();
    return made;
  }();
  return table;
}

void RouteTable::AddServerAnswers() {
  for (Route& route : ServerAnswerRoutes()) {
    if (Find(route.path, route.verb) == nullptr) Add(std::move(route));
  }
}

void RouteTable::Add(Route route) {
  ByPath& entry = index_[route.path];
  std::optional<std::size_t>& slot = route.verb == Verb::Get ? entry.get : entry.put;
  if (slot) {
    problems_.push_back(route.name + " has two routes for one verb");
    return;
  }
  slot = routes_.size();
  routes_.push_back(std::move(route));
}

const Route* RouteTable::Find(std::string_view path, Verb verb) const {
  const auto it = index_.find(path);
  if (it == index_.end()) return nullptr;
  const std::optional<std::size_t>& slot = verb == Verb::Get ? it->second.get : it->second.put;
  return slot ? &routes_[*slot] : nullptr;
}

bool RouteTable::HasPath(std::string_view path) const {
  return index_.find(path) != index_.end();
}

}  // namespace torvik::alpaca
