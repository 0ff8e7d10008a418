// `torvik get|put|call MEMBER`: any member of the driver's table by name,
// with its arguments read as the table types them; `torvik members` lists
// the table.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "automation/text.hpp"
#include "automation/variant.hpp"
#include "cli/exit_status.hpp"
#include "cli/mount_commands.hpp"
#include "cli/mount_session.hpp"
#include "cli/run_command.hpp"
#include "cli/values.hpp"

namespace torvik::cli {
namespace {

using automation::InvokeKind;
using automation::MemberInfo;
using automation::Variant;

// Each of get, put and call has its own instance, filled by the parser and read by RunMember. Only
// call offers --force, so force stays false for the other two.
struct MemberArguments {
  MountOptions mount;
  std::string member;
  std::vector<std::string> args;
  bool json = false;
  bool force = false;
};

// The methods that send the mount somewhere, and where: the arguments, or
// the targets set before.
void CheckDestination(MountSession& session, const MemberInfo& member,
                      const std::vector<Variant>& args, bool force) {
  using automation::EqualsIgnoreCase;
  // With force set, not even the stored targets are read, so the check costs no calls on the
  // session.
  if (force) return;
  // Names are compared without regard to case. The two arguments go on in the order given, right
  // ascension first and declination second.
  if ((EqualsIgnoreCase(member.name, "SlewToCoordinates") ||
       EqualsIgnoreCase(member.name, "SlewToCoordinatesAsync")) &&
      args.size() == 2) {
    RefuseBelowHorizon(session, args[0].ToDouble(), args[1].ToDouble(), force);
  } else if (EqualsIgnoreCase(member.name, "SlewToTarget") ||
             EqualsIgnoreCase(member.name, "SlewToTargetAsync")) {
    double ra = 0;
    double dec = 0;
    // The targets live in the driver, not on the command line, so they are read through the
    // session. If either read fails there is nothing to test, and the method is still invoked
    // afterwards.
    try {
      ra = session.Get("TargetRightAscension").ToDouble();
      dec = session.Get("TargetDeclination").ToDouble();
    } catch (const automation::ComError&) {
      return;  // no target set: the driver's own refusal says so
    }
    RefuseBelowHorizon(session, ra, dec, force);
  }
}

// Candidates for DidYouMean when the name typed matches no member.
std::vector<std::string> MemberNames() {
  std::vector<std::string> names;
  for (const MemberInfo& member : MemberTable().members()) names.push_back(member.name);
  return names;
}

// The method test comes first, and the last line relies on a member that is no method having at
// least one of getter and putter.
std::string KindText(const MemberInfo& member) {
  if (member.method) return "method";
  if (member.getter && member.putter) return "property (get, put)";
  return member.getter ? "property (get)" : "property (put)";
}

// Builds the one-line form shown by the members command and in the argument count error: name,
// parameters with their types, optional ones in brackets, then the result type if there is one.
// With value_last the final parameter is shown as VALUE instead of its table name, so a putter
// with two parameters keeps the first name and prints the second as VALUE.
std::string Signature(const MemberInfo& member, const automation::Accessor& accessor,
                      bool value_last) {
  std::string text = member.name;
  for (std::size_t i = 0; i < accessor.params.size(); ++i) {
    const auto& param = accessor.params[i];
    std::string word = (value_last && i + 1 == accessor.params.size() ? "VALUE" : param.name) +
                       ":" + std::string(automation::VarTypeName(param.type));
    text += param.optional() ? " [" + word + "]" : " " + word;
  }
  if (accessor.result != automation::VarType::Empty) {
    text += " -> " + std::string(automation::VarTypeName(accessor.result));
  }
  return text;
}

// Which way `verb` reaches the member, or a usage error that says how it
// can be reached instead.
const automation::Accessor& AccessorFor(const MemberInfo& member, InvokeKind kind) {
  // Points into the member's own entry, so the reference returned is good only as long as the
  // member is. The switch must cover the kind passed, since the pointer is dereferenced right
  // after it.
  const std::optional<automation::Accessor>* accessor = nullptr;
  switch (kind) {
    case InvokeKind::PropertyGet:
      accessor = &member.getter;
      break;
    case InvokeKind::PropertyPut:
      accessor = &member.putter;
      break;
    case InvokeKind::Method:
      accessor = &member.method;
      break;
  }
  if (accessor->has_value()) return **accessor;
  std::string how;
  // Reached only when the form asked for is absent. For put on a property with just a getter, the
  // second branch answers that it can only be read; call on a property with both ends in the last
  // one.
  if (member.method)
    how = "it is a method: torvik call " + member.name;
  else if (member.getter && !member.putter)
    how = "it can only be read: torvik get " + member.name;
  else if (member.putter && !member.getter)
    how = "it can only be written: torvik put " + member.name;
  else
    how = "it is a property: torvik get|put " + member.name;
  // Thrown rather than reported here, so it leaves RunMember before a session is opened.
  throw std::invalid_argument(member.name + " cannot be reached that way; " + how);
}

// Converts each text by the type of the parameter at the same position. Optional parameters left
// out are not filled in: the result has as many entries as texts were given.
std::vector<Variant> ReadArguments(const MemberInfo& member, const automation::Accessor& accessor,
                                   const std::vector<std::string>& texts) {
  // The upper bound also keeps the index into params valid in the loop below. With one required
  // parameter out of two, three texts give "takes 1 to 2 argument(s), not 3" followed by the
  // signature.
  if (texts.size() < accessor.required || texts.size() > accessor.params.size()) {
    throw std::invalid_argument(member.name + " takes " +
                                (accessor.required == accessor.params.size()
                                     ? std::to_string(accessor.required)
                                     : std::to_string(accessor.required) + " to " +
                                           std::to_string(accessor.params.size())) +
                                " argument(s), not " + std::to_string(texts.size()) + ": " +
                                Signature(member, accessor, false));
  }
  std::vector<Variant> args;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    args.push_back(ArgumentFromText(accessor.params[i], texts[i]));
  }
  return args;
}

// Looks up the member, picks its accessor and converts the arguments before opening the session,
// so a mistyped command fails without reaching the mount. The horizon check needs the session and
// therefore comes after it, but still ahead of the call itself.
int RunMember(const MemberArguments& arguments, InvokeKind kind) {
  const MemberInfo* member = FindMember(arguments.member);
  if (member == nullptr) {
    return ReportFailure("no member " + arguments.member + " in the telescope's interface." +
                             DidYouMean(arguments.member, MemberNames()) +
                             " (torvik members lists them)",
                         kExitUsage);
  }
  const automation::Accessor& accessor = AccessorFor(*member, kind);
  const std::vector<Variant> args = ReadArguments(*member, accessor, arguments.args);
  const auto session = OpenSession(arguments.mount);
  if (kind == InvokeKind::Method) CheckDestination(*session, *member, args, arguments.force);
  const Variant result = session->Invoke(*member, kind, args);
  // Holds a name only for a value that has one. JSON output then carries both value and name,
  // while plain output prints the name in place of the value.
  const auto name = EnumName(member->name, result);
  if (arguments.json) {
    std::cout << "{\"Member\":" << JsonString(member->name) << ",\"Value\":" << JsonText(result)
              << (name ? ",\"Name\":" + JsonString(*name) : std::string()) << "}\n";
  } else if (name) {
    // An empty result, as from a method that returns nothing, prints no line at all; with --json
    // an object is printed even then.
    std::cout << *name << '\n';
  } else if (!result.IsEmpty()) {
    std::cout << PlainText(result) << '\n';
  }
  return kExitOk;
}

// Shared by get, put and call, which differ in their texts and in kind; kind decides the options
// offered here and the accessor RunMember picks.
void AddMemberCommand(CLI::App& app, const char* name, const char* description, const char* values,
                      const char* footer, InvokeKind kind) {
  auto arguments = std::make_shared<MemberArguments>();
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("MEMBER", arguments->member, "Member name, as the ASCOM interface has it")
      ->required();
  auto* args = command->add_option("ARGS", arguments->args, values);
  // A write needs at least the value, with room for one index argument before it. The exact count
  // depends on the member and is checked in ReadArguments.
  if (kind == InvokeKind::PropertyPut) args->required()->expected(1, 2);
  command->add_flag("--json", arguments->json,
                    "Print {\"Member\":...,\"Value\":...}, with \"Name\" for a value that "
                    "has one (pierEast)");
  if (kind == InvokeKind::Method) {
    command->add_flag("--force", arguments->force,
                      "Slew even to a position below the horizon (SlewTo...)");
  }
  AddMountOptions(*command, arguments->mount);
  command->footer(std::string(footer) + "\n\n" + std::string(kExitStatusHelp));
  // Holding the shared pointer by value keeps the options' targets alive after this function
  // returns, until the parser has filled them and runs the callback.
  command->callback([arguments, kind] { RunCommand([&] { return RunMember(*arguments, kind); }); });
}

// Walks the table in its own order and gathers the output in one string, written at the end. A
// property that can be both read and written yields two forms, get before put.
int ListMembers(bool names_only, bool json) {
  std::string out = json ? "[" : "";
  bool first = true;
  for (const MemberInfo& member : MemberTable().members()) {
    if (names_only) {
      out += member.name + "\n";
      continue;
    }
    std::vector<std::string> forms;
    if (member.getter) forms.push_back("get  " + Signature(member, *member.getter, false));
    // Only the put form marks its last parameter as VALUE, since that is where the value to write
    // goes.
    if (member.putter) forms.push_back("put  " + Signature(member, *member.putter, true));
    if (member.method) forms.push_back("call " + Signature(member, *member.method, false));
    if (json) {
      out += std::string(first ? "" : ",") + "{\"Name\":" + JsonString(member.name) +
             ",\"Kind\":" + JsonString(KindText(member)) + ",\"Forms\":[";
      for (std::size_t i = 0; i < forms.size(); ++i) {
        out += (i ? "," : "") + JsonString(forms[i]);
      }
      out += "]}";
    } else {
      for (const std::string& form : forms) out += form + "\n";
    }
    // Cleared after the first JSON object, so a comma precedes each later one and none trails the
    // last.
    first = false;
  }
  if (json) out += "]\n";
  std::cout << out;
  return kExitOk;
}

}  // namespace

void AddMemberCommands(CLI::App& app) {
  AddMemberCommand(app, "get", "Read a property of the telescope", "Index arguments, if any",
                   "Examples:\n  torvik get RightAscension\n  torvik get Slewing --json\n"
                   "  torvik get SiderealTime --alpaca http://127.0.0.1:11111",
                   InvokeKind::PropertyGet);
  AddMemberCommand(app, "put", "Write a property of the telescope", "The value",
                   "Examples:\n  torvik put TargetRightAscension 05:34:30\n"
                   "  torvik put Tracking true",
                   InvokeKind::PropertyPut);
  AddMemberCommand(app, "call", "Call a method of the telescope", "The method's arguments",
                   "Examples:\n  torvik call SlewToCoordinates 05:34:30 +22:00:48\n"
                   "  torvik call PulseGuide 0 500\n  torvik call CommandString getstatus",
                   InvokeKind::Method);

  // The flags are bound by reference and set during parsing, so they live on the heap and the
  // callback shares their ownership.
  auto names_only = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  CLI::App* members =
      app.add_subcommand("members", "List the telescope's members with their parameters");
  members->add_flag("--names", *names_only, "Only the names, one a line");
  members->add_flag("--json", *json, "As JSON");
  members->footer("Example:\n  torvik members | grep Slew");
  members->callback(
      [names_only, json] { RunCommand([&] { return ListMembers(*names_only, *json); }); });
}

}  // namespace torvik::cli
