// The route table against the two things it must agree with: the Alpaca
// definition (every telescope member, verb, parameter name and type, and
// nothing else) and the driver's own member table.
#include "alpaca/routes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "yaml_lite.hpp"

namespace torvik::alpaca {
namespace {

using testing::ReadYamlFile;
using testing::Resolve;
using testing::YamlNode;

struct DefinedParam {
  std::string name;
  ValueType type;
  bool required;
};

struct DefinedMember {
  std::string path;
  Verb verb;
  std::vector<DefinedParam> params;
  std::string response;  // the name of the 200 response, "MethodResponse" and so on
};

const YamlNode& Definition() {
  static const YamlNode root = ReadYamlFile(TORVIK_ALPACA_YAML);
  return root;
}

const YamlNode& Follow(const YamlNode& node) {
  const std::string reference = node.Text("$ref");
  if (reference.empty()) return node;
  const YamlNode* target = Resolve(Definition(), reference);
  EXPECT_NE(target, nullptr) << reference;
  return target != nullptr ? Follow(*target) : node;
}

ValueType TypeOf(const YamlNode& schema) {
  const YamlNode& resolved = Follow(schema);
  const std::string type = resolved.Text("type");
  if (type == "number") return ValueType::Double;
  if (type == "integer") return ValueType::Int32;
  if (type == "boolean") return ValueType::Bool;
  if (type == "string") {
    return resolved.Text("format") == "date-time" ? ValueType::Date : ValueType::String;
  }
  ADD_FAILURE() << "a schema of type '" << type << "'";
  return ValueType::String;
}

void AddForm(const YamlNode& schema, std::vector<DefinedParam>& params) {
  std::vector<const YamlNode*> parts;
  if (const YamlNode* all_of = schema.Find("allOf")) {
    for (const YamlNode& part : all_of->list) parts.push_back(&part);
  } else {
    parts.push_back(&schema);
  }
  for (const YamlNode* part : parts) {
    if (!part->Text("$ref").empty()) continue;  // the client IDs, common to all
    std::set<std::string> required;
    if (const YamlNode* list = part->Find("required")) {
      for (const YamlNode& name : list->list) required.insert(name.scalar);
    }
    if (const YamlNode* properties = part->Find("properties")) {
      for (const auto& [name, property] : properties->map) {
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
  if (paths == nullptr) {
    ADD_FAILURE() << "no paths in the definition";
    return members;
  }
  for (const auto& [path, operations] : paths->map) {
    if (!path.starts_with("/telescope/") && !path.starts_with("/{device_type}/")) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const auto& [verb, operation] : operations.map) {
      DefinedMember member{name, verb == "get" ? Verb::Get : Verb::Put, {}, {}};
      if (const YamlNode* parameters = operation.Find("parameters")) {
        for (const YamlNode& reference : parameters->list) {
          const YamlNode& parameter = Follow(reference);
          const std::string id = parameter.Text("name");
          if (parameter.Text("in") != "query" || id == "ClientID" || id == "ClientTransactionID") {
            continue;
          }
          const YamlNode* schema = parameter.Find("schema");
          member.params.push_back({id, schema ? TypeOf(*schema) : ValueType::String,
                                   parameter.Text("required") == "true"});
        }
      }
      if (const YamlNode* body = operation.Find("requestBody")) {
        const YamlNode* schema = Follow(*body).Find("content");
        if (schema) schema = schema->Find("application/x-www-form-urlencoded");
        if (schema) schema = schema->Find("schema");
        if (schema) AddForm(Follow(*schema), member.params);
      }
      if (const YamlNode* responses = operation.Find("responses")) {
        if (const YamlNode* ok = responses->Find("200")) {
          const std::string reference = ok->Text("$ref");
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

TEST(AlpacaRoutes, EveryMemberOfTheDefinitionHasARouteWithItsParameters) {
  const std::vector<DefinedMember> members = DefinedMembers();
  ASSERT_GT(members.size(), 90u) << "the definition was not read";
  for (const DefinedMember& member : members) {
    SCOPED_TRACE(VerbText(member.verb) + " " + member.path);
    const Route* route = FindRoute(member.path, member.verb);
    ASSERT_NE(route, nullptr);
    ASSERT_EQ(route->params.size(), member.params.size());
    for (std::size_t i = 0; i < member.params.size(); ++i) {
      EXPECT_EQ(route->params[i].name, member.params[i].name);
      EXPECT_EQ(route->params[i].type, member.params[i].type) << member.params[i].name;
      // Every parameter a telescope member has is required; the server
      // refuses a request without one.
      EXPECT_TRUE(member.params[i].required) << member.params[i].name;
    }
    if (route->driven()) {
      EXPECT_EQ(member.response == "MethodResponse", route->reply == Reply::None)
          << member.response;
    }
  }
}

TEST(AlpacaRoutes, EveryRouteIsInTheDefinition) {
  std::set<std::pair<std::string, Verb>> defined;
  for (const DefinedMember& member : DefinedMembers()) defined.insert({member.path, member.verb});
  for (const Route& route : TelescopeRoutes()) {
    EXPECT_TRUE(defined.count({route.path, route.verb}))
        << VerbText(route.verb) << " " << route.path << " is not an Alpaca telescope member";
  }
}

TEST(AlpacaRoutes, PathsAreTheMemberNamesInLowerCaseAndUnique) {
  std::set<std::pair<std::string, Verb>> seen;
  for (const Route& route : TelescopeRoutes()) {
    std::string lower = route.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(route.path, lower);
    EXPECT_TRUE(seen.insert({route.path, route.verb}).second) << route.path << " twice";
  }
}

// Each driven route reaches a driver member that takes its arguments:
// the table and the driver cannot drift apart unnoticed.
class AlpacaRoutesAndDriver : public testing::ServerTest {};

TEST_F(AlpacaRoutesAndDriver, EveryDrivenRouteFitsTheDriversMemberTable) {
  const std::vector<std::string> problems = PrepareProblems();
  std::string listed;
  for (const std::string& problem : problems) listed += "\n  " + problem;
  EXPECT_TRUE(problems.empty()) << problems.size() << " routes do not fit the driver:" << listed;
}

TEST_F(AlpacaRoutesAndDriver, OnlyTheMembersAlpacaAddsAreAnsweredByTheServer) {
  std::set<std::string> answered;
  for (const Route& route : TelescopeRoutes()) {
    if (!route.driven()) answered.insert(route.name);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"Action", "Connect", "Connecting", "DeviceState",
                                             "Disconnect", "SupportedActions"}));
}

}  // namespace
}  // namespace torvik::alpaca
