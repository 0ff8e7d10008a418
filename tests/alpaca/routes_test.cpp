// The routes: the rules that derive them from a member table, and what
// the driver's own table gives, against the Alpaca definition in both
// directions (every telescope member, verb, parameter name and type, and
// nothing else).
#include "alpaca/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "automation/collection.hpp"
#include "automation/text.hpp"
#include "server_fixture.hpp"
#include "yaml_lite.hpp"

namespace torvik::alpaca {
namespace {

using testing::ReadYamlFile;
using testing::Resolve;
using testing::YamlNode;

// One parameter as the definition declares it, already translated to the ValueType a route uses,
// so the tests can compare the two field by field.
struct DefinedParam {
  std::string name;
  ValueType type;
  bool required;
};

// One path and verb pair of the definition: a path with both get and put gives two of these. The
// order of params matters, because the route comparison goes index by index.
struct DefinedMember {
  std::string path;
  Verb verb;
  std::vector<DefinedParam> params;
  std::string response;  // the name of the 200 response, "MethodResponse" and so on
};

// Parsed on the first call and kept in a static until the program ends. The other helpers rely on
// that: they hand out references and keep raw pointers into this tree.
const YamlNode& Definition() {
  static const YamlNode root = ReadYamlFile(TORVIK_ALPACA_YAML);
  return root;
}

// Chases $ref from node to node until it reaches one without a reference, so a reference to a
// reference ends at the real content. A target that can't be found fails the test but returns the
// referring node, which keeps the caller's reference valid.
const YamlNode& Follow(const YamlNode& node) {
  const std::string reference = node.Text("$ref");
  if (reference.empty()) return node;
  const YamlNode* target = Resolve(Definition(), reference);
  EXPECT_NE(target, nullptr) << reference;
  return target != nullptr ? Follow(*target) : node;
}

// Translates a schema's type to the ValueType expected of the route. The format is read from the
// resolved node too, since a referenced schema keeps it there: a string with format date-time
// becomes Date, any other string String.
ValueType TypeOf(const YamlNode& schema) {
  const YamlNode& resolved = Follow(schema);
  const std::string type = resolved.Text("type");
  if (type == "number") return ValueType::Double;
  if (type == "integer") return ValueType::Int32;
  if (type == "boolean") return ValueType::Bool;
  if (type == "string") {
    return resolved.Text("format") == "date-time" ? ValueType::Date : ValueType::String;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value still has to be
  // returned. The fallback only lets the walk go on; the test has failed by then.
  ADD_FAILURE() << "a schema of type '" << type << "'";
  return ValueType::String;
}

// Appends the fields of a form body to params. The schema is either one object or an allOf list of
// parts, and both are brought to the same list of parts so that one loop handles them.
void AddForm(const YamlNode& schema, std::vector<DefinedParam>& params) {
  std::vector<const YamlNode*> parts;
  if (const YamlNode* all_of = schema.Find("allOf")) {
    for (const YamlNode& part : all_of->list) parts.push_back(&part);
  } else {
    parts.push_back(&schema);
  }
  for (const YamlNode* part : parts) {
    if (!part->Text("$ref").empty()) continue;  // the client IDs, common to all
    // In a schema the required names stand in a list beside the properties, not on each property.
    // They are gathered per part, so a name counts only for properties of the same part.
    std::set<std::string> required;
    if (const YamlNode* list = part->Find("required")) {
      for (const YamlNode& name : list->list) required.insert(name.scalar);
    }
    if (const YamlNode* properties = part->Find("properties")) {
      for (const auto& [name, property] : properties->map) {
        // The client IDs can also be written out inline instead of referenced. They are dropped
        // here as well, because the routes' parameter lists are compared without them.
        if (name == "ClientID" || name == "ClientTransactionID") continue;
        params.push_back({name, TypeOf(property), required.count(name) > 0});
      }
    }
  }
}

// Every telescope member of the definition, common members included.
std::vector<DefinedMember> DefinedMembers() {
  std::vector<DefinedMember> members;
  const YamlNode* paths = Definition().Find("paths");
  // An empty list would let a loop over the members pass without checking anything, so the absence
  // is recorded as a failure here.
  if (paths == nullptr) {
    ADD_FAILURE() << "no paths in the definition";
    return members;
  }
  for (const auto& [path, operations] : paths->map) {
    // Telescope members stand under their own prefix, the members common to all devices under the
    // templated one. Paths of other device types are skipped.
    if (!path.starts_with("/telescope/") && !path.starts_with("/{device_type}/")) continue;
    // Keeps what follows the last slash: a path ending in /canslew gives "canslew", the form in
    // which Route::path is looked up.
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const auto& [verb, operation] : operations.map) {
      // Each key under a path is taken for a verb, and whatever is not "get" counts as Put. This
      // relies on the selected paths holding nothing but get and put entries.
      DefinedMember member{name, verb == "get" ? Verb::Get : Verb::Put, {}, {}};
      if (const YamlNode* parameters = operation.Find("parameters")) {
        for (const YamlNode& reference : parameters->list) {
          const YamlNode& parameter = Follow(reference);
          const std::string id = parameter.Text("name");
          // Parameters that are not in the query, such as those filled into the path itself, are
          // no part of a route's parameter list.
          if (parameter.Text("in") != "query" || id == "ClientID" || id == "ClientTransactionID") {
            continue;
          }
          const YamlNode* schema = parameter.Find("schema");
          // A parameter without its own "required: true" is recorded as optional, which the route
          // test then reports as a failure.
          member.params.push_back({id, schema ? TypeOf(*schema) : ValueType::String,
                                   parameter.Text("required") == "true"});
        }
      }
      if (const YamlNode* body = operation.Find("requestBody")) {
        // Descends from content to the form media type to its schema. Each step runs only if the
        // one before found something, so a body without a form adds no parameters.
        const YamlNode* schema = Follow(*body).Find("content");
        if (schema) schema = schema->Find("application/x-www-form-urlencoded");
        if (schema) schema = schema->Find("schema");
        if (schema) AddForm(Follow(*schema), member.params);
      }
      if (const YamlNode* responses = operation.Find("responses")) {
        if (const YamlNode* ok = responses->Find("200")) {
          const std::string reference = ok->Text("$ref");
          // Takes the last segment of the reference, so one ending in /MethodResponse gives
          // "MethodResponse". Without a $ref the text is empty: rfind gives npos, npos + 1 wraps
          // to 0, and the response stays empty.
          member.response = reference.substr(reference.rfind('/') + 1);
        }
      }
      members.push_back(member);
    }
  }
  return members;
}

std::string VerbText(Verb verb) {
  return verb == Verb::Get ? "GET" : "PUT";
}

// The driver's own table, through the overlay.
class AlpacaRoutes : public testing::DeviceTest {};

TEST_F(AlpacaRoutes, EveryMemberOfTheDefinitionHasARouteWithItsParameters) {
  const RouteTable& routes = Routes();
  const std::vector<DefinedMember> members = DefinedMembers();
  // Guards the loop below, which would pass without a single check if the definition gave no
  // members.
  ASSERT_GT(members.size(), 90u) << "the definition was not read";
  for (const DefinedMember& member : members) {
    SCOPED_TRACE(VerbText(member.verb) + " " + member.path);
    const Route* route = routes.Find(member.path, member.verb);
    ASSERT_NE(route, nullptr);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(route->params.size(), member.params.size());
    for (std::size_t i = 0; i < member.params.size(); ++i) {
      EXPECT_EQ(route->params[i].name, member.params[i].name);
      EXPECT_EQ(route->params[i].type, member.params[i].type) << member.params[i].name;
      // Every parameter a telescope member has is required; the server
      // refuses a request without one.
      EXPECT_TRUE(member.params[i].required) << member.params[i].name;
    }
    // The two must agree in both directions: a driven member answers with MethodResponse exactly
    // when its route carries no value. Members the server answers itself are left out of this
    // rule.
    if (route->driven()) {
      EXPECT_EQ(member.response == "MethodResponse", route->form == ValueForm::None)
          << member.response;
    }
  }
}

TEST_F(AlpacaRoutes, EveryRouteIsInTheDefinition) {
  // Keyed by path and verb together, so a GET route is not excused by a PUT of the same name. A
  // member listed under both prefixes simply collapses into one entry.
  std::set<std::pair<std::string, Verb>> defined;
  for (const DefinedMember& member : DefinedMembers()) defined.insert({member.path, member.verb});
  for (const Route& route : Routes().routes()) {
    EXPECT_TRUE(defined.count({route.path, route.verb}))
        << VerbText(route.verb) << " " << route.path << " is not an Alpaca telescope member";
  }
}

TEST_F(AlpacaRoutes, PathsAreTheMemberNamesInLowerCaseAndUnique) {
  std::set<std::pair<std::string, Verb>> seen;
  for (const Route& route : Routes().routes()) {
    EXPECT_EQ(route.path, automation::ToLowerAscii(route.name));
    // The key includes the verb, since a property that can be read and written has two routes on
    // one path. The insert reports false when the pair was already there.
    EXPECT_TRUE(seen.insert({route.path, route.verb}).second) << route.path << " twice";
  }
}

// A problem would leave a member unrouted, or an overlay row stale.
TEST_F(AlpacaRoutes, TheDriversMemberTableAndTheOverlayFitTogether) {
  const std::vector<std::string> problems = PrepareProblems();
  std::string listed;
  for (const std::string& problem : problems) listed += "\n  " + problem;
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:" << listed;
}

TEST_F(AlpacaRoutes, OnlyTheMembersAlpacaAddsAreAnsweredByTheServer) {
  std::set<std::string> answered;
  for (const Route& route : Routes().routes()) {
    if (!route.driven()) answered.insert(route.name);
  }
  // Comparing whole sets fails both ways: when the driver's table lacks a member it should supply,
  // and when a server answer disappears or is replaced by a driven route.
  EXPECT_EQ(answered, (std::set<std::string>{"Action", "Connect", "Connecting", "DeviceState",
                                             "Disconnect", "SupportedActions"}));
}

// The rules themselves, on a table of members of every shape.
class Shapes : public automation::Object {
 public:
  // The route tests read only the type information built from these signatures and never invoke a
  // member, so the bodies just have to compile. What counts is each parameter and result type.
  double GetRate() const { return 0; }
  void SetRate(double) {}
  std::int16_t GetSettle() const { return 0; }
  void SetSettle(std::int16_t) {}
  std::string CommandString(const std::string& command, const std::string& verb) {
    return verb + command;
  }
  bool CanMoveAxis(std::int32_t) const { return false; }
  // An object pointer from a method and a collection from a property: both must come out as
  // ObjectAsArray.
  automation::ObjectPtr AxisRates() { return nullptr; }
  std::shared_ptr<automation::Collection> Rates() { return nullptr; }
  // Text where the route is expected to answer a boolean, which gives the form TextAsBool.
  // EquatorialSystem below is the opposite mismatch: a number where text is expected, so it is
  // reported and stays AsIs.
  std::string IsPulseGuiding() const { return "False"; }
  std::int32_t EquatorialSystem() const { return 1; }
  void Slew(double ra, double dec) { last_ = ra + dec; }
  void Take(const automation::Variant&) {}
  automation::Date GetWhen() const { return {}; }
  void SetWhen(automation::Date) {}
  void Connect() {}
  std::string IPAddress() const { return {}; }

  const automation::TypeInfo& GetTypeInfo() const override {
    using automation::Optional;
    // Static so that the reference outlives the object: the tests call Shapes().GetTypeInfo() on a
    // temporary that is gone by the end of the statement, while the route table goes on being
    // used.
    static const automation::TypeInfo info =
        automation::ClassInfo<Shapes>("Shapes")
            .Property("Rate", &Shapes::GetRate, &Shapes::SetRate)
            .Property("Settle", &Shapes::GetSettle, &Shapes::SetSettle)
            .Property("When", &Shapes::GetWhen, &Shapes::SetWhen)
            .Method("CommandString", &Shapes::CommandString, {"Command", Optional("Verb", "GET")})
            .Method("CanMoveAxis", &Shapes::CanMoveAxis, {"Axis"})
            .Method("AxisRates", &Shapes::AxisRates)
            .Get("Rates", &Shapes::Rates)
            .Get("IsPulseGuiding", &Shapes::IsPulseGuiding)
            .Get("EquatorialSystem", &Shapes::EquatorialSystem)
            .Method("Slew", &Shapes::Slew, {"RightAscension", "Declination"})
            .Method("Take", &Shapes::Take, {"Anything"})
            .Method("Connect", &Shapes::Connect)
            .Get("IPAddress", &Shapes::IPAddress)
            .Build();
    return info;
  }

 private:
  double last_ = 0;
};

// Flattens a parameter list to one string, so a case can state names, types, order and forwarding
// in a single literal. Slew gives "RightAscension:a number,Declination:a number", and a route
// without parameters gives an empty string.
std::string ParamsText(const Route& route) {
  std::string text;
  for (const RouteParam& param : route.params) {
    if (!text.empty()) text += ",";
    text += param.name + ":" + std::string(ValueTypeText(param.type)) +
            (param.forwarded ? "" : "(not forwarded)");
  }
  return text;
}

TEST(AlpacaRouteDerivation, EachShapeOfMemberBecomesItsRoute) {
  struct Case {
    std::string path;
    Verb verb;
    automation::InvokeKind kind;
    std::string params;
    ValueForm form;
  };
  using automation::InvokeKind;
  // A property put takes its value in a parameter named after the property, hence Rate for "rate".
  // The 16-bit Settle and the 32-bit Axis both read as a whole number.
  const std::vector<Case> cases{
      {"rate", Verb::Get, InvokeKind::PropertyGet, "", ValueForm::AsIs},
      {"rate", Verb::Put, InvokeKind::PropertyPut, "Rate:a number", ValueForm::None},
      {"settle", Verb::Put, InvokeKind::PropertyPut, "Settle:a whole number", ValueForm::None},
      {"when", Verb::Put, InvokeKind::PropertyPut,
       "When:" + std::string(ValueTypeText(ValueType::Date)), ValueForm::None},
      // The driver's optional Verb is not Alpaca's; Alpaca's Raw is not the driver's.
      {"commandstring", Verb::Put, InvokeKind::Method,
       "Command:a text,Raw:true or false(not forwarded)", ValueForm::AsIs},
      {"canmoveaxis", Verb::Get, InvokeKind::Method, "Axis:a whole number", ValueForm::AsIs},
      {"axisrates", Verb::Get, InvokeKind::Method, "Axis:a whole number(not forwarded)",
       ValueForm::ObjectAsArray},
      {"rates", Verb::Get, InvokeKind::PropertyGet, "", ValueForm::ObjectAsArray},
      {"ispulseguiding", Verb::Get, InvokeKind::PropertyGet, "", ValueForm::TextAsBool},
      {"slew", Verb::Put, InvokeKind::Method, "RightAscension:a number,Declination:a number",
       ValueForm::None},
      // The driver's own Connect, not the server's answer for later interfaces.
      {"connect", Verb::Put, InvokeKind::Method, "", ValueForm::None},
  };
  const RouteTable routes(Shapes().GetTypeInfo());
  for (const Case& c : cases) {
    SCOPED_TRACE(VerbText(c.verb) + " " + c.path);
    const Route* route = routes.Find(c.path, c.verb);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->kind, c.kind);
    EXPECT_EQ(ParamsText(*route), c.params);
    EXPECT_EQ(route->form, c.form);
    EXPECT_TRUE(route->driven());
    EXPECT_TRUE(route->member.has_value());
  }
  // The path is in lower case, but the route keeps the name as the member table spells it.
  EXPECT_EQ(routes.Find("rate", Verb::Get)->name, "Rate");
  EXPECT_EQ(routes.Find("canmoveaxis", Verb::Put), nullptr) << "a query is reached with GET only";
}

TEST(AlpacaRouteDerivation, WhatDoesNotFitIsLeftUnroutedAndSaid) {
  const RouteTable routes(Shapes().GetTypeInfo());
  // A parameter Alpaca has no type for; a text answer that is no text;
  // members Alpaca has no path for; overlay rows for members this table
  // lacks.
  EXPECT_FALSE(routes.HasPath("take"));
  EXPECT_FALSE(routes.HasPath("ipaddress"));
  const Route* system = routes.Find("equatorialsystem", Verb::Get);
  ASSERT_NE(system, nullptr);
  // The mismatch is reported as a problem, yet the member stays reachable and its value is passed
  // on unconverted.
  EXPECT_EQ(system->form, ValueForm::AsIs);
  std::string listed;
  for (const std::string& problem : routes.problems()) listed += problem + "\n";
  // Fragments, not whole lines: each has to occur somewhere in the joined problems, so further
  // problems don't fail the test.
  for (const std::string expected :
       {"Take: its parameter Anything is a Variant", "EquatorialSystem: the driver's result is a",
        "no member DestinationSideOfPier", "no member PollPlace", "no member CommandBlind",
        "no member InterfaceVersion"}) {
    EXPECT_NE(listed.find(expected), std::string::npos) << expected << " not in\n" << listed;
  }
  // Unlike Take, a member whose name Alpaca doesn't have is dropped without a problem line.
  EXPECT_EQ(listed.find("IPAddress"), std::string::npos) << listed;
}

TEST(AlpacaRouteDerivation, TheServersOwnAnswersFillInWhereTheDriverHasNoMember) {
  const RouteTable routes(Shapes().GetTypeInfo());
  // Connect is missing from this list because Shapes brings its own, which makes that route a
  // driven one.
  for (const std::string path : {"action", "supportedactions", "connecting", "devicestate"}) {
    const auto verb = path == "action" ? Verb::Put : Verb::Get;
    const Route* route = routes.Find(path, verb);
    ASSERT_NE(route, nullptr) << path;
    EXPECT_FALSE(route->driven()) << path;
  }
  // The table without any driver members holds just the six server answers. It also reports no
  // problems, whereas the table built from Shapes lists the members the overlay misses.
  EXPECT_FALSE(RouteTable::ServerAnswersOnly().HasPath("rate"));
  EXPECT_EQ(RouteTable::ServerAnswersOnly().routes().size(), 6u);
  EXPECT_TRUE(RouteTable::ServerAnswersOnly().problems().empty());
}

}  // namespace
}  // namespace torvik::alpaca
