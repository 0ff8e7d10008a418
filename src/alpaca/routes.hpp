// The one table of the telescope's Alpaca members. Each entry names the
// interface member (its path element is that name in lower case), the verb,
// the parameters with their Alpaca names and types, and how the driver's
// result becomes the Alpaca value. The driver member of the same name does
// the work through late binding; the table holds no behaviour of its own
// beyond the few members that Alpaca defines and the driver has no
// counterpart for, which the server answers itself.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alpaca/values.hpp"
#include "automation/dispatch.hpp"

namespace torvik::alpaca {

enum class Verb { Get, Put };

// How the driver's result goes out.
enum class Reply {
  None,           // a method or a property write: no Value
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
  NotInInterface,        // Platform 7 members of interface versions after this driver's 2
};

struct RouteParam {
  std::string name;  // as Alpaca spells it, the casing PUT forms must use
  ValueType type;
  // False: checked as Alpaca requires, but the driver's member takes no
  // such argument (AxisRates' axis, the commands' Raw).
  bool forwarded = true;
};

struct Route {
  std::string name;  // the interface member, as the driver's table has it
  std::string path;  // the name in lower case
  Verb verb;
  automation::InvokeKind kind;  // how the driver member is invoked
  std::vector<RouteParam> params;
  Reply reply = Reply::AsIs;
  ServerAnswer answer = ServerAnswer::None;

  bool driven() const { return answer == ServerAnswer::None; }
  std::size_t forwarded_count() const;
};

std::span<const Route> TelescopeRoutes();
std::size_t RouteIndex(const Route& route);

// By path element and verb; nullptr when there is none.
const Route* FindRoute(std::string_view path, Verb verb);
// True when some verb has the path element, for telling 405 from 400.
bool HasPath(std::string_view path);

struct RouteProblem {
  std::size_t route;  // index into TelescopeRoutes()
  std::string text;
};

// Whether each driven route fits the driver's table: the member exists, can
// be reached with the route's verb, takes the forwarded arguments with
// compatible types and gives a result the reply can convert.
std::vector<RouteProblem> CheckRoutes(const automation::TypeInfo& info);

}  // namespace torvik::alpaca
