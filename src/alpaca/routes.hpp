// The telescope's Alpaca routes, derived from the driver's own member table
// (its automation::TypeInfo) through a small overlay of what only Alpaca
// has. From the table: every property read is a GET, every property write a
// PUT whose value is named after the property, every method a PUT, with the
// table's parameter names and types, and the result as its own JSON type
// (a collection as an array). From the overlay: the read-only functions
// Alpaca reaches with GET, the parameters Alpaca adds that the driver takes
// no part in (the commands' Raw, AxisRates' Axis), the answers the driver
// gives as text that Alpaca carries as booleans or integers, the members
// the server answers itself, and the driver's members (and property
// writes) Alpaca has no path for. Nothing is listed twice: a member the
// driver gains is routed, and the Alpaca definition test says whether it
// should have been.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alpaca/values.hpp"
#include "automation/dispatch.hpp"

namespace torvik::alpaca {

enum class Verb { Get, Put };

// How the driver's result goes out.
enum class ValueForm {
  None,           // a method without a result or a property write: no Value
  AsIs,           // the Variant as its own JSON type
  TextAsBool,     // the driver answers "True"/"False", Alpaca wants a boolean
  TextAsInteger,  // the driver answers "2", Alpaca wants 2
  ObjectAsArray,  // a collection becomes its items, Nothing becomes []
};

// Members the server answers without the driver.
enum class ServerAnswer {
  None,                  // the driver answers
  NoActions,             // SupportedActions: []
  ActionNotImplemented,  // Action: 0x40C, as the driver has no actions
  // Interface version 4's members, which the device builds on the
  // driver's version 2 (see device.hpp).
  Connect,
  Disconnect,
  Connecting,
  DeviceState,
};

// The whole numbers a parameter may take; others answer the invalid-value
// error, as the driver answers for its own parameters.
struct IntRange {
  std::int32_t lowest = 0;
  std::int32_t highest = 0;
};

struct RouteParam {
  std::string name;  // as Alpaca spells it, the casing PUT forms must use
  ValueType type;
  // False: checked as Alpaca requires, but the driver's member takes no
  // such argument (AxisRates' Axis, the commands' Raw).
  bool forwarded = true;
  // For a parameter the driver does not check, as it never sees it.
  std::optional<IntRange> range;
  // False: a request without it is still answered (Action's Parameters,
  // whose action does not exist whatever they are).
  bool required = true;
};

struct Route {
  std::string name;  // the member, as the driver's table spells it
  std::string path;  // the name in lower case
  Verb verb = Verb::Get;
  automation::InvokeKind kind = automation::InvokeKind::PropertyGet;
  std::vector<RouteParam> params;
  ValueForm form = ValueForm::AsIs;
  ServerAnswer answer = ServerAnswer::None;
  // The driver's member; none for the server's own answers.
  std::optional<automation::DispId> member;

  bool driven() const { return answer == ServerAnswer::None; }
};

class RouteTable {
 public:
  // The driver's members through the overlay, and the server's own
  // answers where the driver has no member of that name.
  explicit RouteTable(const automation::TypeInfo& info);
  // The server's own answers alone: what is served while there is no
  // driver object to take a table from.
  static const RouteTable& ServerAnswersOnly();

  std::span<const Route> routes() const { return routes_; }
  // By path element and verb; nullptr when there is none.
  const Route* Find(std::string_view path, Verb verb) const;
  // True when some verb has the path element, for telling 405 from 400.
  bool HasPath(std::string_view path) const;
  // Where the driver's table and the overlay do not fit together (a member
  // the overlay names that the table lacks, a type Alpaca has no form
  // for). Such a member is left unrouted; the list says why.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  RouteTable() = default;
  void Add(Route route);
  void AddServerAnswers();

  // Every request looks its member up; by path, then verb.
  struct ByPath {
    std::optional<std::size_t> get;
    std::optional<std::size_t> put;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };

  std::vector<Route> routes_;
  std::unordered_map<std::string, ByPath, PathHash, std::equal_to<>> index_;
  std::vector<std::string> problems_;
};

}  // namespace torvik::alpaca
