/*
 * Tests how members of an Object are described in a table and called by name or id with Variant
 * arguments. ClassInfo builds the table from member function pointers; GetProperty, PutProperty,
 * CallMethod and Invoke look a member up there, convert the arguments, run it and convert the
 * result. The DispatchTest cases do this on a Mount and often check the C++ object as well, to see
 * that the call arrived. The ClassInfoTest cases build tables from Probe's signatures and check
 * which tables are refused and how names are matched.
 */
#include "automation/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catch_com_error.hpp"

namespace torvik::automation {
namespace {

using test_support::CatchComError;

// The mount's own failure code, different from the kDisp codes expected for dispatch errors, so a
// test can tell who raised the error.
constexpr std::int32_t kNotConnected = HResult(0x80040407u);

// Callers see this enum as a 32-bit integer. The negative value shows that the sign survives the
// conversion.
enum class PierSide : std::int32_t { East = 0, West = 1, Unknown = -1 };

// A mount as a driver would expose it, with one member of each shape.
class Mount : public Object {
 public:
  double Altitude() const { return 45.5; }
  bool GetConnected() const { return connected_; }
  void SetConnected(bool connected) { connected_ = connected; }
  void SetTracking(bool tracking) { tracking_ = tracking; }
  bool tracking() const { return tracking_; }
  PierSide GetSideOfPier() const { return side_; }
  void SetSideOfPier(PierSide side) { side_ = side; }
  // An axis other than 0 or 1 makes at() throw std::out_of_range. A negative axis does so too,
  // because the cast turns it into a huge index.
  double GetGuideRate(std::int32_t axis) const { return rates_.at(static_cast<std::size_t>(axis)); }
  void SetGuideRate(std::int32_t axis, double rate) {
    rates_.at(static_cast<std::size_t>(axis)) = rate;
  }
  // Joins the arguments in reverse order, so the result shows that each one reached its own
  // parameter: "X" and "PUT" give "PUT:X".
  std::string CommandString(const std::string& command, const std::string& verb) {
    return verb + ":" + command;
  }
  // A view does not own its characters, so the converted argument has to stay alive until the call
  // returns.
  std::int32_t NameLength(std::string_view name) const {
    return static_cast<std::int32_t>(name.size());
  }
  void SlewToCoordinates(double right_ascension, double declination) {
    slewed_to_ = {right_ascension, declination};
  }
  // The product is computed as int and then narrowed; it fits for values from -16384 to 16383.
  std::int16_t Twice(std::int16_t value) const { return static_cast<std::int16_t>(value * 2); }
  // A null pointer is a valid argument here and stands for Basic's Nothing.
  std::string Describe(std::shared_ptr<Mount> other) const { return other ? "a mount" : "Nothing"; }
  // shared_from_this needs a mount that is owned by a shared_ptr, which is why the fixture uses
  // make_shared.
  std::shared_ptr<Mount> Self() { return std::static_pointer_cast<Mount>(shared_from_this()); }
  Variant Echo(const Variant& value) const { return value; }
  // Fills in all five fields of the error so that the pass-through test can compare them one by
  // one.
  void AbortSlew() {
    throw ComError(kNotConnected, "Torvik.Mount", "Not connected", "mount.chm", 7);
  }
  // Throws an ordinary C++ exception, to cover errors that do not start out as a ComError.
  double Fails() const { throw std::runtime_error("serial port gone"); }

  const std::vector<double>& slewed_to() const { return slewed_to_; }

  const TypeInfo& GetTypeInfo() const override;

 private:
  bool connected_ = false;
  bool tracking_ = false;
  PierSide side_ = PierSide::Unknown;
  std::vector<double> rates_ = {0.5, 0.5};
  // Empty until SlewToCoordinates runs, which lets a test see that the call was really made.
  std::vector<double> slewed_to_;
};

// The table is built on the first call and then shared by all mounts; being static, it stays valid
// behind the returned reference. Altitude has only a getter and Tracking only a putter, for the
// read-only and write-only errors. For GuideRate just the index is named: the value that a putter
// takes last gets the name "Value" without being listed.
const TypeInfo& Mount::GetTypeInfo() const {
  static const auto info =
      ClassInfo<Mount>("Mount")
          .Get("Altitude", &Mount::Altitude)
          .Property("Connected", &Mount::GetConnected, &Mount::SetConnected)
          .Put("Tracking", &Mount::SetTracking)
          .Property("SideOfPier", &Mount::GetSideOfPier, &Mount::SetSideOfPier)
          .Property("GuideRate", &Mount::GetGuideRate, &Mount::SetGuideRate, {"Axis"})
          .Method("CommandString", &Mount::CommandString, {"Command", Optional("Verb", "GET")})
          .Method("NameLength", &Mount::NameLength, {"Name"})
          .Method("SlewToCoordinates", &Mount::SlewToCoordinates, {"RightAscension", "Declination"})
          .Method("Twice", &Mount::Twice, {"Value"})
          .Method("Describe", &Mount::Describe, {"Other"})
          .Get("Self", &Mount::Self)
          .Method("Echo", &Mount::Echo, {"Value"})
          .Method("AbortSlew", &Mount::AbortSlew)
          .Get("Fails", &Mount::Fails)
          .Build();
  return info;
}

// Each test gets a new Mount, so properties set in one test do not reach the next.
class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<Mount> mount_ = std::make_shared<Mount>();
};

TEST_F(DispatchTest, NamesMatchWithoutRegardToCase) {
  const auto id = FindMember(mount_->GetTypeInfo(), "Altitude");
  ASSERT_TRUE(id.has_value());
  for (const char* name : {"Altitude", "ALTITUDE", "altitude", "aLtItUdE"}) {
    EXPECT_EQ(GetProperty(*mount_, name), Variant(45.5)) << name;
    EXPECT_EQ(FindMember(mount_->GetTypeInfo(), name), id) << name;
  }
  // One letter too few or too many must not match, so a common prefix is not enough.
  EXPECT_EQ(FindMember(mount_->GetTypeInfo(), "Altitud"), std::nullopt);
  EXPECT_EQ(FindMember(mount_->GetTypeInfo(), "AltitudeX"), std::nullopt);
}

TEST_F(DispatchTest, PutThenGetConvertsBothWays) {
  PutProperty(*mount_, "connected", "True");
  EXPECT_TRUE(mount_->GetConnected());
  EXPECT_EQ(GetProperty(*mount_, "Connected"), Variant(true));
  // True is stored as -1, as Basic has it, and not as 1.
  EXPECT_EQ(GetProperty(*mount_, "Connected").Get<VariantBool>()->value, -1);

  PutProperty(*mount_, "SideOfPier", 1.0);
  EXPECT_EQ(mount_->GetSideOfPier(), PierSide::West);
  EXPECT_EQ(GetProperty(*mount_, "SideOfPier"), Variant(1));

  // An indexed property: the index first, the value last.
  Invoke(*mount_, "GuideRate", InvokeKind::PropertyPut, {1, "0.75"});
  // The text "0.75" must arrive as a number. Axis 0 still has its initial 0.5, which shows that
  // the index was used.
  EXPECT_EQ(GetProperty(*mount_, "GuideRate", {1}), Variant(0.75));
  EXPECT_EQ(GetProperty(*mount_, "GuideRate", {0}), Variant(0.5));

  PutProperty(*mount_, "Tracking", -1);
  EXPECT_TRUE(mount_->tracking());
}

// The C++ signature decides the conversions: "21" becomes a 16-bit integer for Twice, the enum
// comes back as the integer -1, and a function returning void gives Empty. The rows also read
// properties through CallMethod.
TEST_F(DispatchTest, ResultsTakeTheDeclaredType) {
  const struct {
    const char* member;
    std::vector<Variant> args;
    Variant expected;
  } rows[] = {
      {"Connected", {}, Variant(false)},
      {"SideOfPier", {}, Variant(-1)},
      {"Twice", {"21"}, Variant(std::int16_t{42})},
      {"NameLength", {"Mount"}, Variant(5)},
      {"Self", {}, Variant(mount_)},
      {"SlewToCoordinates", {1, 2}, Variant()},
      {"Echo", {Variant::Null()}, Variant::Null()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CallMethod(*mount_, row.member, row.args), row.expected) << row.member;
  }
  // The integers 1 and 2 were converted to the doubles that the parameters ask for.
  EXPECT_EQ(mount_->slewed_to(), (std::vector<double>{1.0, 2.0}));
}

// "Verb" may be left out since it has a default. A given argument takes precedence over it.
TEST_F(DispatchTest, OptionalArgumentsTakeTheirDefaults) {
  EXPECT_EQ(CallMethod(*mount_, "CommandString", {"X"}), Variant("GET:X"));
  EXPECT_EQ(CallMethod(*mount_, "CommandString", {"X", "PUT"}), Variant("PUT:X"));
}

// This holds for reading only: a PropertyPut on a method fails, as the rows of
// CallErrorsNameTheProblem show.
TEST_F(DispatchTest, GetAndCallAreInterchangeable) {
  // obj.Altitude() and x = obj.CommandString("X") are both fine in Basic.
  EXPECT_EQ(CallMethod(*mount_, "Altitude"), Variant(45.5));
  EXPECT_EQ(GetProperty(*mount_, "CommandString", {"X"}), Variant("GET:X"));
}

TEST_F(DispatchTest, CallByIdMatchesCallByName) {
  const TypeInfo& info = mount_->GetTypeInfo();
  const auto id = FindMember(info, "commandstring");
  ASSERT_TRUE(id.has_value());
  const Variant args[] = {"X", "PUT"};
  EXPECT_EQ(Invoke(*mount_, *id, InvokeKind::Method, args), Variant("PUT:X"));

  const ComError error = CatchComError([&] {
    // Ids run from 0 to size() - 1, so size() is the first one that has no member. No name is
    // involved, hence "member not found" and not "unknown name".
    Invoke(*mount_, DispId{static_cast<std::int32_t>(info.members().size())}, InvokeKind::Method);
  });
  EXPECT_EQ(error.hresult(), kDispMemberNotFound);
}

// One failing call with the code and the pieces of text its error must contain. The pieces are
// searched for separately, so the wording between them may change.
struct CallError {
  const char* name;
  InvokeKind kind;
  std::vector<Variant> args;
  std::int32_t hresult;
  std::vector<std::string> mentions;  // in the description
};

TEST_F(DispatchTest, CallErrorsNameTheProblem) {
  // Argument numbers count from 1, and the first bad one is reported: with "east" and "north" both
  // wrong, the error names argument 1. In an indexed put the value comes last, so for GuideRate it
  // is argument 2. 40000 is a number but above 32767, the largest 16-bit integer, and so an
  // overflow and not a type mismatch. The comma in "1 argument," makes sure that the singular is
  // used. Tracking cannot be read through a method call either.
  const CallError rows[] = {
      {"Warp", InvokeKind::Method, {}, kDispUnknownName, {"Warp", "Mount"}},
      {"Warp", InvokeKind::PropertyPut, {1}, kDispUnknownName, {"Warp"}},
      {"CommandString",
       InvokeKind::Method,
       {},
       kDispBadParamCount,
       {"CommandString", "1 to 2 arguments", "0 given"}},
      {"CommandString",
       InvokeKind::Method,
       {"a", "b", "c"},
       kDispBadParamCount,
       {"CommandString", "3 given"}},
      {"Altitude", InvokeKind::PropertyGet, {1}, kDispBadParamCount, {"Altitude", "0 arguments"}},
      {"GuideRate", InvokeKind::PropertyGet, {}, kDispBadParamCount, {"GuideRate", "1 argument,"}},
      {"Connected", InvokeKind::PropertyPut, {true, true}, kDispBadParamCount, {"Connected"}},
      {"SlewToCoordinates",
       InvokeKind::Method,
       {1.0, "north"},
       kDispTypeMismatch,
       {"argument 2", "Declination", "SlewToCoordinates"}},
      {"SlewToCoordinates",
       InvokeKind::Method,
       {"east", "north"},
       kDispTypeMismatch,
       {"argument 1", "RightAscension"}},
      {"Connected",
       InvokeKind::PropertyPut,
       {"maybe"},
       kDispTypeMismatch,
       {"argument 1", "Value", "Connected"}},
      {"GuideRate",
       InvokeKind::PropertyPut,
       {0, Variant::Null()},
       kDispTypeMismatch,
       {"argument 2", "Value"}},
      {"Twice", InvokeKind::Method, {40000}, kDispOverflow, {"Overflow", "argument 1", "Twice"}},
      {"Altitude", InvokeKind::PropertyPut, {1.0}, kDispMemberNotFound, {"Altitude", "read-only"}},
      {"Tracking", InvokeKind::PropertyGet, {}, kDispMemberNotFound, {"Tracking", "write-only"}},
      {"Tracking", InvokeKind::Method, {}, kDispMemberNotFound, {"Tracking"}},
      {"AbortSlew", InvokeKind::PropertyPut, {1}, kDispMemberNotFound, {"AbortSlew", "method"}},
  };
  for (const CallError& row : rows) {
    const ComError error = CatchComError([&] { Invoke(*mount_, row.name, row.kind, row.args); });
    EXPECT_EQ(error.hresult(), row.hresult) << row.name << ": " << error.description();
    for (const std::string& word : row.mentions) {
      EXPECT_NE(error.description().find(word), std::string::npos)
          << row.name << ": \"" << error.description() << "\" lacks \"" << word << "\"";
    }
  }
}

TEST_F(DispatchTest, TypedObjectArguments) {
  EXPECT_EQ(CallMethod(*mount_, "Describe", {Variant(mount_)}), Variant("a mount"));
  EXPECT_EQ(CallMethod(*mount_, "Describe", {Variant::NullObject()}), Variant("Nothing"));

  // An Object with an empty member table is enough here, since only its class matters for the
  // argument check.
  class NotAMount : public Object {
   public:
    const TypeInfo& GetTypeInfo() const override {
      static const TypeInfo info = ClassInfo<NotAMount>("NotAMount").Build();
      return info;
    }
  };
  const ComError error = CatchComError(
      [&] { CallMethod(*mount_, "Describe", {Variant(std::make_shared<NotAMount>())}); });
  // An object of the wrong class must be refused. Passing it on as a null pointer would make
  // Describe answer "Nothing".
  EXPECT_EQ(error.hresult(), kDispTypeMismatch);
}

TEST_F(DispatchTest, ErrorsFromTheMemberPassThroughUnchanged) {
  // Both kinds of call run the same method, so neither may wrap the error or drop one of its
  // fields.
  for (const InvokeKind kind : {InvokeKind::Method, InvokeKind::PropertyGet}) {
    const ComError error = CatchComError([&] { Invoke(*mount_, "AbortSlew", kind); });
    EXPECT_EQ(error.hresult(), kNotConnected);
    EXPECT_EQ(error.source(), "Torvik.Mount");
    EXPECT_EQ(error.description(), "Not connected");
    EXPECT_EQ(error.help_file(), "mount.chm");
    EXPECT_EQ(error.help_context(), 7);
  }
  // An exception that the member throws as std::runtime_error can still be caught as that type by
  // the caller.
  EXPECT_THROW(GetProperty(*mount_, "Fails"), std::runtime_error);
}

TEST_F(DispatchTest, TypeInfoDescribesTheMembers) {
  const TypeInfo& info = mount_->GetTypeInfo();
  EXPECT_EQ(info.name(), "Mount");

  const MemberInfo& command = *info.Member(*FindMember(info, "CommandString"));
  EXPECT_EQ(command.name, "CommandString");
  EXPECT_FALSE(command.IsProperty());
  // ASSERT and not EXPECT, because the lines below dereference the accessor.
  ASSERT_TRUE(command.method);
  EXPECT_EQ(command.method->result, VarType::String);
  // Two parameters, but "Verb" has a default, so one is required.
  EXPECT_EQ(command.method->required, 1u);
  ASSERT_EQ(command.method->params.size(), 2u);
  EXPECT_EQ(command.method->params[0].name, "Command");
  EXPECT_FALSE(command.method->params[0].optional());
  EXPECT_EQ(command.method->params[1].name, "Verb");
  EXPECT_EQ(command.method->params[1].type, VarType::String);
  EXPECT_EQ(command.method->params[1].default_value, Variant("GET"));

  const MemberInfo& rate = *info.Member(*FindMember(info, "GuideRate"));
  ASSERT_TRUE(rate.getter && rate.putter);
  EXPECT_EQ(rate.getter->result, VarType::R8);
  // The putter has the index and, after it, the value, while the getter has the index alone. Their
  // types come from the C++ signature: int32_t gives I4 and double gives R8.
  ASSERT_EQ(rate.putter->params.size(), 2u);
  EXPECT_EQ(rate.putter->params[0].name, "Axis");
  EXPECT_EQ(rate.putter->params[0].type, VarType::I4);
  EXPECT_EQ(rate.putter->params[1].name, "Value");
  EXPECT_EQ(rate.putter->params[1].type, VarType::R8);

  const MemberInfo& tracking = *info.Member(*FindMember(info, "Tracking"));
  // A member with only a putter is a property too.
  EXPECT_TRUE(tracking.IsProperty());
  EXPECT_FALSE(tracking.getter);
  ASSERT_TRUE(tracking.putter);
  EXPECT_EQ(tracking.putter->params[0].type, VarType::Bool);

  // The result type follows from the C++ return type: the enum gives I4, a shared_ptr gives
  // Object, void gives Empty and int16_t gives I2. A Variant stays Variant, as its type is known
  // only at run time.
  const struct {
    const char* member;
    VarType result;
  } results[] = {{"SideOfPier", VarType::I4}, {"Self", VarType::Object},
                 {"Echo", VarType::Variant},  {"AbortSlew", VarType::Empty},
                 {"Twice", VarType::I2},      {"Connected", VarType::Bool}};
  for (const auto& row : results) {
    const MemberInfo& member = *info.Member(*FindMember(info, row.member));
    // Takes the getter if there is one and the method otherwise, so a row may not name a member
    // that has only a putter.
    const Accessor& accessor = member.getter ? *member.getter : *member.method;
    EXPECT_EQ(accessor.result, row.result) << row.member;
  }
}

// Supplies member functions of different signatures for building tables; the tests never call
// them. Its own table is empty, since each test declares the members it needs.
class Probe : public Object {
 public:
  double Get() const { return 0; }
  void Set(double) {}
  void Take(double, double) {}
  double At(std::int32_t) const { return 0; }
  void Other(double) {}
  const TypeInfo& GetTypeInfo() const override {
    static const TypeInfo info = ClassInfo<Probe>("Probe").Build();
    return info;
  }
};

// A wrong table has to fail with std::logic_error while it is being built, before a call is made
// through it. The rows without Build() must fail in the declaring call itself. "X" and "x" count
// as the same name. In the row where getter and putter disagree, At takes an index but Set takes
// only the value.
TEST(ClassInfoTest, WrongTablesFailWhenBuilt) {
  const struct {
    const char* what;
    // Wrapped in a function so that the table is built inside EXPECT_THROW and not while the rows
    // are set up.
    std::function<void()> build;
  } rows[] = {
      {"too few names", [] { ClassInfo<Probe>("P").Method("Take", &Probe::Take, {"A"}); }},
      {"too many names",
       [] {
         ClassInfo<Probe>("P").Method("Take", &Probe::Take, {"A", "B", "C"});
       }},
      {"unnamed parameters", [] { ClassInfo<Probe>("P").Method("Take", &Probe::Take); }},
      {"required after optional",
       [] {
         ClassInfo<Probe>("P").Method("Take", &Probe::Take, {Optional("A", 1.0), "B"}).Build();
       }},
      {"default of the wrong type",
       [] { ClassInfo<Probe>("P").Method("Other", &Probe::Other, {Optional("A", "x")}); }},
      {"declared twice", [] { ClassInfo<Probe>("P").Get("X", &Probe::Get).Get("x", &Probe::Get); }},
      {"property and method",
       [] { ClassInfo<Probe>("P").Get("X", &Probe::Get).Method("X", &Probe::Other, {"A"}); }},
      {"optional putter parameter",
       [] { ClassInfo<Probe>("P").Put("X", &Probe::Take, {Optional("I", 1.0)}); }},
      {"getter and putter disagree",
       [] { ClassInfo<Probe>("P").Get("X", &Probe::At, {"I"}).Put("X", &Probe::Set).Build(); }},
      {"no name", [] { ClassInfo<Probe>("P").Get("", &Probe::Get); }},
  };
  for (const auto& row : rows) EXPECT_THROW(row.build(), std::logic_error) << row.what;
}

TEST(ClassInfoTest, LookupFoldsOnlyAsciiLetters) {
  // Lengths around the eight-byte steps of the lookup, and characters next
  // to the letters that a sloppy case fold would merge.
  const std::vector<std::string> names = {
      "a",         "Ab",          "Slew",           "Azimuth",          "Altitude",
      "Altitude2", "Declination", "RightAscension", "SiderealTimeAtUT", "TargetDeclination",
      "X@",        "X[",          "_NewEnum",       "Caf\xC3\xA9",      "Z\xC1"};
  // The names differ only in spelling, so one getter serves them all. "@" and "`", like "[" and
  // "{", are 32 apart, just as "A" and "a" are; a fold that flips that bit without checking for a
  // letter would merge them. The bytes C1 and E1 differ in the same way.
  auto builder = ClassInfo<Probe>("P");
  for (const std::string& name : names) builder.Get(name, &Probe::Get);
  const TypeInfo info = builder.Build();

  const auto flip_case = [](std::string name) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 32);
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
      }
    }
    return name;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Ids are given out in the order of declaration, starting at 0.
    const auto id = DispId{static_cast<std::int32_t>(i)};
    EXPECT_EQ(info.Find(names[i]), id) << names[i];
    EXPECT_EQ(info.Find(flip_case(names[i])), id) << flip_case(names[i]);
    // Compares with this id and not with nullopt, because a changed name may be another entry:
    // "Altitude2" without its last character is "Altitude", and "Ab" shortened to "A" finds "a".
    EXPECT_NE(info.Find(names[i] + "x"), id) << names[i];
    EXPECT_NE(info.Find(names[i].substr(0, names[i].size() - 1)), id) << names[i];
  }
  // Includes the empty name and one with a trailing blank, which must not be trimmed into a match.
  for (const char* near_miss : {"X`", "X{", "x`", "CAF\xC3\x89", "Z\xE1", "", "_newenuM "}) {
    EXPECT_EQ(info.Find(near_miss), std::nullopt) << near_miss;
  }
}

// The two declarations differ in case but join into one member, which keeps the spelling of the
// first.
TEST(ClassInfoTest, GetAndPutMayBeDeclaredApart) {
  const TypeInfo info =
      ClassInfo<Probe>("P").Get("Rate", &Probe::Get).Put("RATE", &Probe::Set).Build();
  ASSERT_EQ(info.members().size(), 1u);
  EXPECT_EQ(info.members()[0].name, "Rate");
  EXPECT_TRUE(info.members()[0].getter && info.members()[0].putter);
}

}  // namespace
}  // namespace torvik::automation
