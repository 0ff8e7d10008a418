#include "alpaca/routes.hpp"

#include <algorithm>
#include <unordered_map>

#include "automation/text.hpp"

namespace torvik::alpaca {
namespace {

using automation::InvokeKind;
using automation::VarType;

Route Make(std::string_view name, Verb verb, InvokeKind kind, std::vector<RouteParam> params,
           Reply reply, ServerAnswer answer = ServerAnswer::None) {
  return Route{std::string(name),
               automation::ToLowerAscii(name),
               verb,
               kind,
               std::move(params),
               reply,
               answer};
}

// A property read.
Route Get(std::string_view name, Reply reply = Reply::AsIs) {
  return Make(name, Verb::Get, InvokeKind::PropertyGet, {}, reply);
}
// A read-only function with arguments, which Alpaca reaches with GET.
Route Query(std::string_view name, std::vector<RouteParam> params, Reply reply = Reply::AsIs) {
  return Make(name, Verb::Get, InvokeKind::PropertyGet, std::move(params), reply);
}
// A property write; Alpaca names the value after the property.
Route Let(std::string_view name, ValueType type) {
  return Make(name, Verb::Put, InvokeKind::PropertyPut, {{std::string(name), type}}, Reply::None);
}
Route Call(std::string_view name, std::vector<RouteParam> params = {}, Reply reply = Reply::None) {
  return Make(name, Verb::Put, InvokeKind::Method, std::move(params), reply);
}
Route Answered(std::string_view name, Verb verb, ServerAnswer answer,
               std::vector<RouteParam> params = {}, Reply reply = Reply::AsIs) {
  return Make(name, verb, verb == Verb::Get ? InvokeKind::PropertyGet : InvokeKind::Method,
              std::move(params), reply, answer);
}

constexpr ValueType D = ValueType::Double;
constexpr ValueType I = ValueType::Int32;
constexpr ValueType B = ValueType::Bool;
constexpr ValueType S = ValueType::String;

const std::vector<RouteParam> kCommand{{"Command", S}, {"Raw", B, false}};
const std::vector<RouteParam> kEquatorial{{"RightAscension", D}, {"Declination", D}};
const std::vector<RouteParam> kHorizontal{{"Azimuth", D}, {"Altitude", D}};

std::vector<Route> BuildRoutes() {
  return {
      // Common to every device type.
      Answered("Action", Verb::Put, ServerAnswer::ActionNotImplemented,
               {{"Action", S}, {"Parameters", S}}),
      Call("CommandBlind", kCommand),
      Call("CommandBool", kCommand, Reply::AsIs),
      Call("CommandString", kCommand, Reply::AsIs),
      Answered("Connect", Verb::Put, ServerAnswer::NotInInterface, {}, Reply::None),
      Get("Connected"),
      Let("Connected", B),
      Answered("Connecting", Verb::Get, ServerAnswer::NotInInterface),
      Get("Description"),
      Answered("DeviceState", Verb::Get, ServerAnswer::NotInInterface),
      Answered("Disconnect", Verb::Put, ServerAnswer::NotInInterface, {}, Reply::None),
      Get("DriverInfo"),
      Get("DriverVersion"),
      Get("InterfaceVersion", Reply::TextAsInteger),
      Get("Name"),
      Answered("SupportedActions", Verb::Get, ServerAnswer::NoActions),

      // The telescope's properties.
      Get("AlignmentMode"),
      Get("Altitude"),
      Get("ApertureArea"),
      Get("ApertureDiameter"),
      Get("AtHome"),
      Get("AtPark"),
      Get("Azimuth"),
      Get("CanFindHome"),
      Get("CanPark"),
      Get("CanPulseGuide"),
      Get("CanSetDeclinationRate"),
      Get("CanSetGuideRates"),
      Get("CanSetPark"),
      Get("CanSetPierSide"),
      Get("CanSetRightAscensionRate"),
      Get("CanSetTracking"),
      Get("CanSlew"),
      Get("CanSlewAltAz"),
      Get("CanSlewAltAzAsync"),
      Get("CanSlewAsync"),
      Get("CanSync"),
      Get("CanSyncAltAz"),
      Get("CanUnpark"),
      Get("Declination"),
      Get("DeclinationRate"),
      Let("DeclinationRate", D),
      Get("DoesRefraction"),
      Let("DoesRefraction", B),
      Get("EquatorialSystem", Reply::TextAsInteger),
      Get("FocalLength"),
      Get("GuideRateDeclination"),
      Let("GuideRateDeclination", D),
      Get("GuideRateRightAscension"),
      Let("GuideRateRightAscension", D),
      Get("IsPulseGuiding", Reply::TextAsBool),
      Get("RightAscension"),
      Get("RightAscensionRate"),
      Let("RightAscensionRate", D),
      Get("SideOfPier"),
      Let("SideOfPier", I),
      Get("SiderealTime"),
      Get("SiteElevation"),
      Let("SiteElevation", D),
      Get("SiteLatitude"),
      Let("SiteLatitude", D),
      Get("SiteLongitude"),
      Let("SiteLongitude", D),
      Get("Slewing"),
      Get("SlewSettleTime"),
      Let("SlewSettleTime", I),
      Get("TargetDeclination"),
      Let("TargetDeclination", D),
      Get("TargetRightAscension"),
      Let("TargetRightAscension", D),
      Get("Tracking"),
      Let("Tracking", B),
      Get("TrackingRate"),
      Let("TrackingRate", I),
      Get("TrackingRates", Reply::ObjectAsArray),
      Get("UTCDate"),
      Let("UTCDate", ValueType::Date),

      // The telescope's methods.
      Call("AbortSlew"),
      Query("AxisRates", {{"Axis", I, false}}, Reply::ObjectAsArray),
      Query("CanMoveAxis", {{"Axis", I}}),
      Query("DestinationSideOfPier", kEquatorial),
      Call("FindHome"),
      Call("MoveAxis", {{"Axis", I}, {"Rate", D}}),
      Call("Park"),
      Call("PulseGuide", {{"Direction", I}, {"Duration", I}}),
      Call("SetPark"),
      Call("SlewToAltAz", kHorizontal),
      Call("SlewToAltAzAsync", kHorizontal),
      Call("SlewToCoordinates", kEquatorial),
      Call("SlewToCoordinatesAsync", kEquatorial),
      Call("SlewToTarget"),
      Call("SlewToTargetAsync"),
      Call("SyncToAltAz", kHorizontal),
      Call("SyncToCoordinates", kEquatorial),
      Call("SyncToTarget"),
      Call("Unpark"),
  };
}

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = BuildRoutes();
  return routes;
}

// The accessor Invoke would pick for the route, as late binding lets a
// read reach a method and a call reach a property.
const automation::Accessor* Select(const automation::MemberInfo& member, InvokeKind kind) {
  switch (kind) {
    case InvokeKind::PropertyGet:
      if (member.getter) return &*member.getter;
      return member.method ? &*member.method : nullptr;
    case InvokeKind::Method:
      if (member.method) return &*member.method;
      return member.getter ? &*member.getter : nullptr;
    case InvokeKind::PropertyPut:
      return member.putter ? &*member.putter : nullptr;
  }
  return nullptr;
}

bool Accepts(VarType param, ValueType value) {
  if (param == VarType::Variant) return true;
  switch (value) {
    case ValueType::Double:
      return param == VarType::R8;
    case ValueType::Int32:
      return param == VarType::I2 || param == VarType::I4;
    case ValueType::Bool:
      return param == VarType::Bool;
    case ValueType::String:
      return param == VarType::String;
    case ValueType::Date:
      return param == VarType::Date;
  }
  return false;
}

bool Converts(Reply reply, VarType result) {
  if (result == VarType::Variant) return true;
  switch (reply) {
    case Reply::None:
      return true;
    case Reply::AsIs:
      return result != VarType::Object && result != VarType::Empty;
    case Reply::TextAsBool:
    case Reply::TextAsInteger:
      return result == VarType::String;
    case Reply::ObjectAsArray:
      return result == VarType::Object;
  }
  return false;
}

std::string CheckRoute(const Route& route, const automation::TypeInfo& info) {
  const auto id = info.Find(route.name);
  if (!id) return "the driver has no member " + route.name;
  const automation::MemberInfo& member = *info.Member(*id);
  const automation::Accessor* accessor = Select(member, route.kind);
  if (accessor == nullptr) {
    return route.name + (route.kind == InvokeKind::PropertyPut ? " cannot be written"
                                                               : " cannot be read or called");
  }
  const std::size_t given = route.forwarded_count();
  if (given < accessor->required || given > accessor->params.size()) {
    return route.name + " takes " + std::to_string(accessor->required) + " to " +
           std::to_string(accessor->params.size()) + " arguments, the route passes " +
           std::to_string(given);
  }
  std::size_t position = 0;
  for (const RouteParam& param : route.params) {
    if (!param.forwarded) continue;
    const automation::ParamInfo& target = accessor->params[position++];
    if (!Accepts(target.type, param.type)) {
      return route.name + ": " + param.name + " is " + std::string(ValueTypeText(param.type)) +
             " but the driver's " + target.name + " is a " +
             std::string(automation::VarTypeName(target.type));
    }
  }
  if (!Converts(route.reply, accessor->result)) {
    return route.name + ": the driver's result, a " +
           std::string(automation::VarTypeName(accessor->result)) +
           ", is not what the reply converts";
  }
  return {};
}

}  // namespace

std::size_t Route::forwarded_count() const {
  return static_cast<std::size_t>(
      std::count_if(params.begin(), params.end(), [](const RouteParam& p) { return p.forwarded; }));
}

std::span<const Route> TelescopeRoutes() {
  return Routes();
}

std::size_t RouteIndex(const Route& route) {
  return static_cast<std::size_t>(&route - Routes().data());
}

namespace {

// Every request looks its member up; by path, then verb.
struct ByPath {
  const Route* get = nullptr;
  const Route* put = nullptr;
};

const std::unordered_map<std::string_view, ByPath>& Index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, ByPath> made;
    for (const Route& route : Routes()) {
      ByPath& entry = made[route.path];
      (route.verb == Verb::Get ? entry.get : entry.put) = &route;
    }
    return made;
  }();
  return index;
}

}  // namespace

const Route* FindRoute(std::string_view path, Verb verb) {
  const auto it = Index().find(path);
  if (it == Index().end()) return nullptr;
  return verb == Verb::Get ? it->second.get : it->second.put;
}

bool HasPath(std::string_view path) {
  return Index().contains(path);
}

std::vector<RouteProblem> CheckRoutes(const automation::TypeInfo& info) {
  std::vector<RouteProblem> problems;
  for (const Route& route : Routes()) {
    if (!route.driven()) continue;
    if (std::string text = CheckRoute(route, info); !text.empty()) {
      problems.push_back({RouteIndex(route), std::move(text)});
    }
  }
  return problems;
}

}  // namespace torvik::alpaca
